# The folder libraries' include check (CMakeLists.txt, cmake/include_check.cmake) on a small tree
# of its own: a stray include is refused with its file, line and folder, a clean library passes.
# It checks the build's machinery and runs no code of src/: its label is "layers" alone.
add_test(NAME layers_include_check
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/tests/layers/include_check_test.cmake)
set_tests_properties(layers_include_check PROPERTIES LABELS "layers" TIMEOUT 60)
