velmora_test_covers(runner)
# The runner tests run the simulated CLI, the follow threads and the watch readers: threaded,
# so they also run under TSan.
velmora_test_runs(velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
