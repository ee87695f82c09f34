# `readers status|saved`: runs the JSON readers over lines of standard input, for comparing
# them with other implementations.

add_executable(readers ${CMAKE_SOURCE_DIR}/tools/readers/main.cpp)
target_link_libraries(readers PRIVATE velmora_lib)
target_include_directories(readers PRIVATE ${CMAKE_SOURCE_DIR}/tools)
