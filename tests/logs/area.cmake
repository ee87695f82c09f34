velmora_test_covers(workflows)
# The export runs the simulated CLI (its run has reader and waiter threads): also under TSan.
add_dependencies(${target} velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
