# The simulated companion CLI, built as bin/velmora. It is a test double, not code under test,
# so it is built without the sanitizers: signals, forks and timing then behave as for any
# ordinary program.
add_executable(velmora-sim-target
  ${CMAKE_SOURCE_DIR}/tools/velmora-sim/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/velmora-sim/zip.cpp)
set_target_properties(velmora-sim-target PROPERTIES OUTPUT_NAME velmora)
target_include_directories(velmora-sim-target PRIVATE ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(velmora-sim-target PRIVATE nlohmann_json::nlohmann_json PkgConfig::ARCHIVE)
velmora_target_flags(velmora-sim-target NO_SANITIZER)
