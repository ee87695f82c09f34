# The core's replay harness (scenario files in tests/core/scenarios) and its benchmark.

add_library(core_replay STATIC ${CMAKE_SOURCE_DIR}/tools/core-replay/replay.cpp)
target_include_directories(core_replay PUBLIC ${CMAKE_SOURCE_DIR}/tools/core-replay)
target_link_libraries(core_replay PUBLIC velmora_lib nlohmann_json::nlohmann_json)

add_executable(core-replay ${CMAKE_SOURCE_DIR}/tools/core-replay/main.cpp)
target_link_libraries(core-replay PRIVATE core_replay)

if(VELMORA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(core_bench ${CMAKE_SOURCE_DIR}/bench/core_bench.cpp)
  target_link_libraries(core_bench PRIVATE velmora_lib benchmark::benchmark)
endif()
