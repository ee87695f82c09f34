# The app's wiring against the headless shell and the simulated CLI: threaded (worker, ticker,
# the runner's threads), so also under TSan. The CLI tests' support gives the simulator's home.
add_dependencies(${target} velmora-sim-target)
list(APPEND VELMORA_TEST_LABELS threads)
target_link_libraries(${target} PRIVATE velmora_app)
target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli/support.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli)
