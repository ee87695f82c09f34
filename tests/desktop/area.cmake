# The opener's reaper is a thread of its own: also under TSan. The CLI tests' support gives the
# memory log, temporary folders, scripts and the controllable environment reader.
list(APPEND VELMORA_TEST_LABELS threads)
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli/support.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli)
