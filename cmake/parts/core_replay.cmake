# The core's replay harness (scenario files in tests/core/scenarios): a library the core tests
# use and the core-replay tool.

add_library(core_replay STATIC ${CMAKE_SOURCE_DIR}/tools/core-replay/replay.cpp)
target_include_directories(core_replay PUBLIC ${CMAKE_SOURCE_DIR}/tools/core-replay)
target_link_libraries(core_replay PUBLIC velmora_core nlohmann_json::nlohmann_json)
velmora_target_flags(core_replay)

add_executable(core-replay ${CMAKE_SOURCE_DIR}/tools/core-replay/main.cpp)
target_link_libraries(core-replay PRIVATE core_replay)
velmora_target_flags(core-replay)
