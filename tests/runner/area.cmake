# The runner tests run the simulated CLI, the follow threads and the watch readers: threaded,
# so they also run under TSan. They share the CLI tests' support (temporary home with the
# simulator, memory log, reaping).
add_dependencies(${target} velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli/support.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli)
