velmora_test_covers(workflows)
# The export runs the simulated CLI (its run has reader and waiter threads): also under TSan.
velmora_test_runs(velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
