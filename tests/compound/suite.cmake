# The engine's suite. Its fuzzers' seeds and findings are replayed by
# tests/fuzz_replay (check_fuzz_replay_*).
qx_add_suite(compound)
