# Views of file systems. The view-path fuzzer's seeds and findings are
# replayed by tests/fuzz_replay (check_fuzz_replay_view_paths).
qx_add_suite(views)
