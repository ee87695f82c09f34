# The readers helper is run by the tests.
add_dependencies(${target} readers)
