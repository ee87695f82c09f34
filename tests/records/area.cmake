# The records are the core's types; the system clock is kit's.
velmora_test_covers(core kit)
# The readers helper is run by the tests.
velmora_test_runs(readers)
