velmora_test_covers(cli)
# The CLI tests start the simulated CLI; they are threaded, so they also run under TSan.
velmora_test_runs(velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
