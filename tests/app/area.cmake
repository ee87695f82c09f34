velmora_test_covers(main)
# The app's wiring against the headless shell and the simulated CLI: threaded (worker, ticker,
# the runner's threads), so also under TSan.
# The update helper: the relaunch after an update goes through it.
velmora_test_runs(velmora-sim-target velmora-update)
list(APPEND VELMORA_TEST_LABELS threads)
