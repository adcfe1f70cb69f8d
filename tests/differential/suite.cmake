# The differential tester drives the qx commands in process, through the
# library loaded as the tool loads it.
qx_add_suite(differential LIBRARIES qx_commands qx_module_loader)

# Its fuzz harness's seeds and findings are replayed by tests/fuzz_replay
# (check_fuzz_replay_foreign_operations): CI runs what is known, the same way
# every time; scripts/fuzz runs the search.
