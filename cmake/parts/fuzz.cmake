# The fuzz targets of the readers of outside input (fuzz/NAME.cpp): each is built from the few
# sources it reads with, so that it needs nothing else of the library. The status, saved-state,
# URL and log-text targets are beside their tools (readers, url_parse, sanitize).

# velmora_fuzz(NAME SOURCES src/... LIBS ...): fuzz/NAME.cpp with those sources of the tree, the
# tests' header-only support on the include path. Each source is compiled once for every target
# that reads with it (kit/json.cpp serves most of them).
function(velmora_fuzz name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  set(objects)
  foreach(source IN LISTS arg_SOURCES)
    string(MAKE_C_IDENTIFIER "fuzz_source_${source}" object)
    if(NOT TARGET ${object})
      add_library(${object} OBJECT ${CMAKE_SOURCE_DIR}/${source})
      velmora_fuzz_includes(${object})
      target_link_libraries(${object} PRIVATE nlohmann_json::nlohmann_json ${arg_LIBS})
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${object}>)
  endforeach()
  add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${objects})
  velmora_fuzz_includes(${name})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${arg_LIBS})
endfunction()

function(velmora_fuzz_includes target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src
                                               ${CMAKE_SOURCE_DIR}/tests/support)
  velmora_fuzz_target(${target})
endfunction()

if(VELMORA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The window program's lines both ways: the line channel's splitting, the decoders, the
  # page's command, raw JSON values and the member cutter behind them.
  velmora_fuzz(window_link_fuzz
    SOURCES src/link/lines.cpp src/link/protocol.cpp src/kit/json.cpp src/kit/cut.cpp)
  # The CLI's one-line JSON answers, the sign-in reports and state, the watch's select requests.
  velmora_fuzz(cli_lines_fuzz
    SOURCES src/cli/json_line.cpp src/workflows/account_lines.cpp src/follow/tabs.cpp
            src/kit/json.cpp)
  # The release manifest and the minisign key, signature and base64.
  velmora_fuzz(update_fuzz
    SOURCES src/update/updater_manifest.cpp src/update/minisign.cpp src/kit/json.cpp
            src/kit/text.cpp
    LIBS PkgConfig::CURL PkgConfig::SODIUM PkgConfig::ICU)
  # A desktop entry file.
  velmora_fuzz(desktop_entry_fuzz
    SOURCES src/platform/desktop_entries.cpp src/kit/files.cpp src/kit/fd.cpp)
endif()
