velmora_test_covers(cli)
# The CLI tests start the simulated CLI; they are threaded, so they also run under TSan.
add_dependencies(${target} velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
