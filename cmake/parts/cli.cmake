# Benchmarks of the CLI layer: one-shot runs of the simulator and the line reader's rate.
if(VELMORA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(cli_bench bench/cli_bench.cpp)
  target_link_libraries(cli_bench PRIVATE velmora_lib benchmark::benchmark)
  target_compile_definitions(cli_bench PRIVATE VELMORA_SIM_PATH="$<TARGET_FILE:velmora-sim-target>")
  add_dependencies(cli_bench velmora-sim-target)
endif()
