# The log sanitiser's helpers: the comparison tool and the fuzz target.

add_executable(sanitize ${CMAKE_SOURCE_DIR}/tools/sanitize/main.cpp)
target_link_libraries(sanitize PRIVATE velmora_log)
target_include_directories(sanitize PRIVATE ${CMAKE_SOURCE_DIR}/tools)
velmora_target_flags(sanitize)

# Built from the sanitiser's own source so that it needs nothing else of the library to
# compile with clang; the reference redactor is the tests' header-only one.
if(VELMORA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(sanitize_fuzz ${CMAKE_SOURCE_DIR}/fuzz/sanitize_fuzz.cpp
                               ${CMAKE_SOURCE_DIR}/src/log/log_text.cpp
                               ${CMAKE_SOURCE_DIR}/src/kit/text.cpp
                               ${CMAKE_SOURCE_DIR}/src/kit/env.cpp)
  target_include_directories(sanitize_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src
                                                   ${CMAKE_SOURCE_DIR}/tests/support)
  velmora_fuzz_target(sanitize_fuzz)
  target_link_libraries(sanitize_fuzz PRIVATE PkgConfig::PCRE2 PkgConfig::ICU)
endif()
