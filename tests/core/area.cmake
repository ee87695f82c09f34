velmora_test_covers(core)
# The scenario tests run through the same replay code as the core-replay tool; the tool itself
# is also run over every scenario file.
target_link_libraries(${target} PRIVATE core_replay)
velmora_test_runs(core-replay)
file(GLOB core_scenarios CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/core/scenarios/*.jsonl)
add_test(NAME core.replay_tool_checks_scenarios
         COMMAND core-replay --check ${core_scenarios})
set_tests_properties(core.replay_tool_checks_scenarios PROPERTIES LABELS "${VELMORA_TEST_LABELS}")
