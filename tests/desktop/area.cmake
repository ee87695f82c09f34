velmora_test_covers(workflows platform)
# The opener's reaper is a thread of its own: also under TSan.
list(APPEND VELMORA_TEST_LABELS threads)
