velmora_test_covers(workflows)
# The sign-in tests run the simulated CLI and the sign-in thread: threaded, so also under TSan.
add_dependencies(${target} velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
