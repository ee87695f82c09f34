velmora_test_covers(core)
