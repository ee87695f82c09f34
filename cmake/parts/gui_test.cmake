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

# The window in a process of its own only while it is shown: absent at start, there once the
# window shows, gone with WebKit's a minute after it hides, back on the next show, replaced after
# it dies, nothing left after Quit (about 90 s).
if(TARGET velmora-device AND NOT VELMORA_FUZZ)
  add_test(NAME gui_webview
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
            dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/gui/webview.sh
            $<TARGET_FILE:velmora-device> $<TARGET_FILE:velmora-sim-target>
            ${CMAKE_BINARY_DIR}/screenshots/gui)
  set_tests_properties(gui_webview PROPERTIES LABELS "gui;nosan" TIMEOUT 240)
endif()

# The app as a Linux desktop program: an unusable runtime folder, a second start, menu ids that
# survive a redraw, and SIGTERM, SIGINT, SIGHUP and the bus going away leaving nothing behind.
if(TARGET velmora-device AND NOT VELMORA_FUZZ)
  add_test(NAME gui_desktop
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
            dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/gui/desktop.sh
            $<TARGET_FILE:velmora-device> $<TARGET_FILE:velmora-sim-target>)
  set_tests_properties(gui_desktop PROPERTIES LABELS "gui;nosan" TIMEOUT 180)
endif()

# The window's program replaced under the running app, as an update does before the relaunch: one
# of another build is refused with a line in the log, and a later one shows the window (10 s).
if(TARGET velmora-device AND NOT VELMORA_FUZZ)
  add_test(NAME gui_window_update
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
            dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/gui/window_update.sh
            $<TARGET_FILE:velmora-device> $<TARGET_FILE:velmora-sim-target>)
  set_tests_properties(gui_window_update PROPERTIES LABELS "gui;nosan" TIMEOUT 120)
endif()
