# The runner's benchmark: watch status lines to the sink, and one Sound write. It drives the
# runner against the simulated CLI with the runner tests' stand-ins.
if(VELMORA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(runner_bench ${CMAKE_SOURCE_DIR}/bench/runner_bench.cpp
                              ${CMAKE_SOURCE_DIR}/tests/cli/support.cpp)
  target_include_directories(runner_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/cli
                                                  ${CMAKE_SOURCE_DIR}/tests/runner)
  target_compile_definitions(runner_bench PRIVATE VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(runner_bench PRIVATE velmora_lib benchmark::benchmark)
  add_dependencies(runner_bench velmora-sim-target)
endif()
