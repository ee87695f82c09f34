# The onboarding page's tests: node's test runner drives Debian's chromium through playwright-core.
# The npm packages come from tests/web/package-lock.json (scripts/setup runs `npm ci` there); the
# check happens when the test runs, so installing them later needs no new configure. They run
# the page's own files (web/) and no code of src/: their folder label is "web".
file(GLOB VELMORA_WEB_TEST_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/tests/web
  ${CMAKE_SOURCE_DIR}/tests/web/*.test.mjs)
find_program(VELMORA_NODE node)
if(VELMORA_WEB_TEST_FILES)
  if(NOT VELMORA_NODE)
    set(VELMORA_NODE node)
  endif()
  add_test(NAME web_page
    COMMAND sh -c [[
      if [ ! -d node_modules/playwright-core ]; then
        echo "web_page: tests/web/node_modules is missing; run scripts/setup (npm ci in tests/web)" >&2
        exit 1
      fi
      node=$1; shift
      exec "$node" --test "$@"
    ]] web_page ${VELMORA_NODE} ${VELMORA_WEB_TEST_FILES}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
  set(VELMORA_WEB_TEST_ENV "VELMORA_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/web")
  # When the build configuration names the window's policy, the page is tested under that one.
  if(DEFINED VELMORA_CSP AND NOT VELMORA_CSP STREQUAL "")
    # The policy's own ";" separate its directives, not the test's environment entries.
    string(REPLACE ";" "\\;" VELMORA_WEB_TEST_CSP "${VELMORA_CSP}")
    list(APPEND VELMORA_WEB_TEST_ENV "VELMORA_CSP=${VELMORA_WEB_TEST_CSP}")
  endif()
  set_tests_properties(web_page PROPERTIES
    LABELS "web;nosan"
    TIMEOUT 120
    ENVIRONMENT "${VELMORA_WEB_TEST_ENV}")
endif()
