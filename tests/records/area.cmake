# The records are the core's types; the system clock is kit's.
velmora_test_covers(core kit)
# The readers helper is run by the tests.
add_dependencies(${target} readers)
