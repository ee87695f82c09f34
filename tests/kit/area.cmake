velmora_test_covers(kit)
# The process and thread tests start threads, so the area also runs under TSan.
list(APPEND VELMORA_TEST_LABELS threads)
# The relaunch's exec is checked with the simulated CLI, which records its descriptors.
velmora_test_runs(velmora-sim-target)
