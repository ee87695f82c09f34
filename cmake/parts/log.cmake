# The log sanitiser's helpers: the comparison tool, the fuzz target and the benchmark.

add_executable(sanitize ${CMAKE_SOURCE_DIR}/tools/sanitize/main.cpp)
target_link_libraries(sanitize PRIVATE velmora_lib)
target_include_directories(sanitize PRIVATE ${CMAKE_SOURCE_DIR}/tools)

# Built from the sanitiser's own source so that it needs nothing else of the library to
# compile with clang.
if(VELMORA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(sanitize_fuzz ${CMAKE_SOURCE_DIR}/fuzz/sanitize_fuzz.cpp
                               ${CMAKE_SOURCE_DIR}/src/log/log_text.cpp)
  target_include_directories(sanitize_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(sanitize_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(sanitize_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(sanitize_fuzz PRIVATE PkgConfig::PCRE2 PkgConfig::ICU)
endif()

if(VELMORA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(log_bench ${CMAKE_SOURCE_DIR}/bench/log_bench.cpp)
  target_include_directories(log_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/log)
  target_link_libraries(log_bench PRIVATE velmora_lib benchmark::benchmark)
endif()
