# The folder libraries' include check (cmake/include_check.cmake) on the small tree in fixture/src:
# low/ at the bottom, high/ (inline code only) above it, mid/ between, whose stray.hpp includes
# high/ three ways.
#
#   cmake -DSOURCE_DIR=<the project> -P include_check_test.cmake

cmake_minimum_required(VERSION 3.25)

set(script ${SOURCE_DIR}/cmake/include_check.cmake)
set(root ${CMAKE_CURRENT_LIST_DIR}/fixture/src)
set(failures 0)

# One case: the library's folder, what it declares, its files (under root), and the error lines
# expected, in order; none means that the check passes.
function(expect name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "FOLDERS;FILES;ERRORS")
  list(TRANSFORM arg_FILES PREPEND ${root}/)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DLIBRARY=velmora_${arg_FOLDER}
            -DFOLDER=${arg_FOLDER} "-DFOLDERS=${arg_FOLDERS}" "-DFILES=${arg_FILES}" -P ${script}
    RESULT_VARIABLE status ERROR_VARIABLE output OUTPUT_VARIABLE output)
  string(REGEX MATCHALL "[^\n]*: error: [^\n]*" errors "${output}")
  set(problem "")
  if(arg_ERRORS AND status EQUAL 0)
    set(problem "passed, but should have been refused")
  elseif(NOT arg_ERRORS AND NOT status EQUAL 0)
    set(problem "was refused, but should have passed")
  elseif(NOT "${errors}" STREQUAL "${arg_ERRORS}")
    list(JOIN arg_ERRORS "\n    " expected)
    list(JOIN errors "\n    " actual)
    set(problem "errors differ\n  expected:\n    ${expected}\n  actual:\n    ${actual}")
  elseif(arg_ERRORS AND NOT output MATCHES "velmora_${arg_FOLDER}: [0-9]+ include")
    set(problem "the closing message does not name the library")
  endif()
  if(problem)
    message(NOTICE "FAIL ${name}: ${problem}\n--- output:\n${output}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  else()
    message(NOTICE "ok   ${name}")
  endif()
endfunction()

# Its own folder by path and by name beside it, a declared folder, system headers and a
# generated header (outside the tree) pass.
expect("a clean library passes" FOLDER mid FOLDERS low
  FILES mid/clean.cpp mid/mid.hpp)
expect("a library at the bottom includes only itself" FOLDER low
  FILES low/low.hpp)

set(message "velmora_mid does not declare the folder high/ (it may include low, mid)")
expect("a header's include of an undeclared folder is refused, each form with its line"
  FOLDER mid FOLDERS low FILES mid/clean.cpp mid/stray.hpp
  ERRORS "src/mid/stray.hpp:18: error: #include <high/high.hpp>: ${message}"
         "src/mid/stray.hpp:20: error: #include \"../high/high.hpp\": ${message}"
         "src/mid/stray.hpp:21: error: #include \"high/high.hpp\": ${message}")
expect("declaring the folder lets it pass" FOLDER mid FOLDERS high low
  FILES mid/stray.hpp)

# high/ includes low/; declaring mid/, which declares low/, is not declaring low/.
expect("a folder reached through another is not declared" FOLDER high FOLDERS mid
  FILES high/high.hpp
  ERRORS "src/high/high.hpp:3: error: #include \"low/low.hpp\": velmora_high does not declare the folder low/ (it may include high, mid)")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include check case(s) failed")
endif()
