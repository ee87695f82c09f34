# The simulated companion CLI, built as bin/velmora. It is a test double, not code under test,
# so it is built without the sanitizers: signals, forks and timing then behave as for any
# ordinary program.
add_executable(velmora-sim-target
  tools/velmora-sim/main.cpp
  tools/velmora-sim/zip.cpp)
set_target_properties(velmora-sim-target PROPERTIES OUTPUT_NAME velmora)
target_include_directories(velmora-sim-target PRIVATE ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(velmora-sim-target PRIVATE nlohmann_json::nlohmann_json PkgConfig::ARCHIVE)
get_target_property(_sim_options velmora-sim-target COMPILE_OPTIONS)
if(_sim_options)
  list(FILTER _sim_options EXCLUDE REGEX "^-fsanitize")
  set_target_properties(velmora-sim-target PROPERTIES COMPILE_OPTIONS "${_sim_options}")
endif()
get_target_property(_sim_links velmora-sim-target LINK_OPTIONS)
if(_sim_links)
  list(FILTER _sim_links EXCLUDE REGEX "^-fsanitize")
  set_target_properties(velmora-sim-target PROPERTIES LINK_OPTIONS "${_sim_links}")
endif()
