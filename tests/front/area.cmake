# The Linux answers come from the stand-ins of src/platform.
velmora_test_covers(follow platform)
