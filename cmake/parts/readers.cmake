# The status and saved-state readers: `readers status|saved` runs them over lines of standard
# input, for comparing them with other implementations; and their fuzz targets, built from the
# readers' own source, which needs nothing else of the library and no <expected>, so clang 14
# compiles it.

add_executable(readers ${CMAKE_SOURCE_DIR}/tools/readers/main.cpp)
target_link_libraries(readers PRIVATE velmora_core)
target_include_directories(readers PRIVATE ${CMAKE_SOURCE_DIR}/tools)
velmora_target_flags(readers)

if(VELMORA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(reader status saved)
    add_executable(${reader}_fuzz
      ${CMAKE_SOURCE_DIR}/fuzz/${reader}_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/core/types_json.cpp
      ${CMAKE_SOURCE_DIR}/src/kit/json.cpp)
    target_include_directories(${reader}_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
    velmora_fuzz_target(${reader}_fuzz)
    target_link_libraries(${reader}_fuzz PRIVATE nlohmann_json::nlohmann_json)
  endforeach()
endif()
