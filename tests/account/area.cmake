velmora_test_covers(workflows)
# The sign-in tests run the simulated CLI and the sign-in thread: threaded, so also under TSan.
velmora_test_runs(velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
