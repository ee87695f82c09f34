# Fuzz targets of the status and saved-state readers. They are built from the readers' own
# source, which needs nothing else of the library and no <expected>, so clang 14 compiles it.

if(VELMORA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(reader status saved)
    add_executable(${reader}_fuzz
      ${CMAKE_SOURCE_DIR}/fuzz/${reader}_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/core/types_json.cpp)
    target_include_directories(${reader}_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${reader}_fuzz PRIVATE
      -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
    target_link_options(${reader}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${reader}_fuzz PRIVATE nlohmann_json::nlohmann_json)
  endforeach()
endif()
