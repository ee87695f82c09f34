velmora_test_covers(update update_helper)
list(APPEND VELMORA_TEST_LABELS threads)
# A program that installs an update and can be stopped half-way, for the tests of a killed install.
add_executable(update_install_child ${dir}/child/install_child.cpp)
target_link_libraries(update_install_child PRIVATE velmora_update_net)
velmora_target_flags(update_install_child)
velmora_test_runs(update_install_child)
target_compile_definitions(${target} PRIVATE
  VELMORA_INSTALL_CHILD="$<TARGET_FILE:update_install_child>")
# The check and the install go through the update helper, found beside the test program.
velmora_test_runs(velmora-update)
