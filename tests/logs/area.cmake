# The export runs the simulated CLI (its run has reader and waiter threads): also under TSan.
add_dependencies(${target} velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli/support.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli)
