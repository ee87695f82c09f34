# The Linux answers come from the stand-ins of src/platform.
velmora_test_covers(follow platform)
# The X11 workspace runs a thread of its own against a private Xvfb: also under TSan.
list(APPEND VELMORA_TEST_LABELS threads)
