# The GUI test: the real executable on a virtual X display (Xvfb) with a private session bus,
# its tray read and clicked over D-Bus, its window photographed into screenshots/gui/.
if(TARGET velmora-device AND NOT VELMORA_FUZZ)
  add_test(NAME gui_app
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
            dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/gui/run.sh
            $<TARGET_FILE:velmora-device> $<TARGET_FILE:velmora-sim-target>
            ${CMAKE_BINARY_DIR}/screenshots/gui)
  set_tests_properties(gui_app PROPERTIES LABELS "gui;nosan" TIMEOUT 120)
endif()
