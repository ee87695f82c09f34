# The include check of one folder library (velmora_folder_library in CMakeLists.txt; also the
# app's entry): every include of a file in a folder of ROOT must name the library's own folder
# or one it declares. The link check cannot see an include that uses only inline code; this one
# can.
#
#   cmake -DROOT=<src/> -DLIBRARY=<name> -DFOLDER=<its folder> -DFOLDERS=<declared folders>
#         -DFILES=<its sources and headers> -P include_check.cmake
#
# Declared means named in the library's own FOLDERS, not reached through another folder's: a
# folder that includes kit/ says so, whoever else links kit.
#
# Resolved as the compiler does with ROOT on the include path: "x" from the including file's own
# folder first, then from ROOT; <x> from ROOT when the file is there (ROOT comes before the
# system's folders), otherwise it is a system header. Anything else ("velmora/config.hpp" in the
# generated folder, system headers) is no layer's business.

cmake_minimum_required(VERSION 3.25)

foreach(var ROOT LIBRARY FOLDER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "include_check.cmake: -D${var}=... is missing")
  endif()
endforeach()
cmake_path(SET root NORMALIZE "${ROOT}/")
cmake_path(GET root PARENT_PATH shown_from)
cmake_path(GET shown_from PARENT_PATH shown_from)
set(allowed ${FOLDER} ${FOLDERS})
list(REMOVE_DUPLICATES allowed)
list(SORT allowed)
list(JOIN allowed ", " allowed_text)

set(violations 0)
foreach(file IN LISTS FILES)
  cmake_path(GET file PARENT_PATH file_dir)
  file(READ "${file}" text)
  # One list element per line: the characters a CMake list gives meaning to go first, and no
  # include's path holds them.
  string(REGEX REPLACE "[][;\\\r]" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
      continue()
    endif()
    set(form "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    if(form STREQUAL "\"" AND EXISTS "${file_dir}/${path}")
      cmake_path(SET target NORMALIZE "${file_dir}/${path}")
    elseif(form STREQUAL "\"" OR EXISTS "${root}${path}")
      cmake_path(SET target NORMALIZE "${root}${path}")
    else()
      continue()
    endif()
    cmake_path(IS_PREFIX root "${target}" inside)
    if(NOT inside)
      continue()
    endif()
    cmake_path(RELATIVE_PATH target BASE_DIRECTORY "${root}" OUTPUT_VARIABLE relative)
    if(NOT relative MATCHES "^([^/]+)/")
      continue()
    endif()
    set(folder "${CMAKE_MATCH_1}")
    if(NOT IS_DIRECTORY "${root}${folder}" OR folder IN_LIST allowed)
      continue()
    endif()
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${shown_from}" OUTPUT_VARIABLE shown)
    if(form STREQUAL "\"")
      set(include "\"${path}\"")
    else()
      set(include "<${path}>")
    endif()
    message(NOTICE "${shown}:${number}: error: #include ${include}: ${LIBRARY} does not declare "
                   "the folder ${folder}/ (it may include ${allowed_text})")
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${LIBRARY}: ${violations} include(s) of a folder it does not declare. "
                      "Name the folder in its FOLDERS if the dependency is meant, or include "
                      "what the file's own layer may see.")
endif()
