# Install runs download with libcurl and go through real shells (reader and waiter threads):
# also under TSan.
# The CLI tests' support gives the memory log, temporary folders and the reaping of adopted
# processes; the updater tests' support gives the test CA and the HTTPS server on 127.0.0.1.
# script_server.py here serves the bodies whose end the client cannot know.
list(APPEND VELMORA_TEST_LABELS threads)
target_sources(${target} PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/cli/support.cpp
  ${CMAKE_SOURCE_DIR}/tests/update/support.cpp)
