# The URL parser's helpers: the comparison tool and the fuzz target.

add_executable(url-parse ${CMAKE_SOURCE_DIR}/tools/url-parse/main.cpp)
target_link_libraries(url-parse PRIVATE velmora_url)
target_include_directories(url-parse PRIVATE ${CMAKE_SOURCE_DIR}/tools)
velmora_target_flags(url-parse)

# Built from the parser's own sources so that it needs nothing else of the library to
# compile with clang.
if(VELMORA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(url_fuzz ${CMAKE_SOURCE_DIR}/fuzz/url_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/url/url.cpp
    ${CMAKE_SOURCE_DIR}/src/url/url_host.cpp ${CMAKE_SOURCE_DIR}/src/kit/text.cpp)
  target_include_directories(url_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
  velmora_fuzz_target(url_fuzz)
  target_link_libraries(url_fuzz PRIVATE PkgConfig::ICU)
endif()
