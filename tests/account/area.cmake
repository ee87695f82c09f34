# The sign-in tests run the simulated CLI and the sign-in thread: threaded, so also under TSan.
# They share the CLI tests' support (temporary home with the simulator, memory log, reaping).
add_dependencies(${target} velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli/support.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli)
