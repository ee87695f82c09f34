# The GUI tests: the real executables on a virtual X display (Xvfb) with a private session bus,
# the tray read and clicked over D-Bus, the window photographed into screenshots/gui/. Each is a
# script of tests/gui/ given the app, the simulated CLI and the screenshots' folder. They run the
# whole app: they cover src/shell and src/main, and src/window and src/link where they show the
# window (further arguments). Each runs on an X server of its own that tests/gui/xvfb.sh starts,
# whose display number the server itself picks, so that tests started side by side never race
# for one. They run beside other work (ctest -j, a busy CI machine): each waits for the events it
# checks with a limit that a loaded machine meets, and says how soon they came. The app's own time
# bounds that they see (a front line at the watch, the page after its web process is killed, the
# screen cleared and the end at Quit, GetLayout while flooded) are measured on a quiet machine by
# bench/app_bounds.sh.
set(velmora_gui_display bash ${CMAKE_SOURCE_DIR}/tests/gui/xvfb.sh dbus-run-session --)
# TIMEOUT is where ctest gives up: above what a test took on a heavily loaded machine (eight busy
# loops, ctest -j 4 and other builds and tests beside it), several times what it takes on a quiet
# one.
function(velmora_gui_test name script timeout)
  add_test(NAME ${name}
    COMMAND ${velmora_gui_display} bash ${CMAKE_SOURCE_DIR}/tests/gui/${script}
            $<TARGET_FILE:velmora-device> $<TARGET_FILE:velmora-sim-target>
            ${CMAKE_BINARY_DIR}/screenshots/gui)
  set(labels gui nosan shell main ${ARGN})
  # Where the window shows, the app and its window program speak their protocol.
  if("window" IN_LIST ARGN)
    list(APPEND labels link)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endfunction()

if(TARGET velmora-device AND NOT VELMORA_FUZZ)
  # The tray, the menu, the window, Quit.
  velmora_gui_test(gui_app run.sh 240 window)
  # The window in a process of its own only while it is shown: absent at start, there once the
  # window shows, gone with WebKit's a minute after it hides, back on the next show, replaced
  # after it dies, nothing left after Quit (about 90 s).
  velmora_gui_test(gui_webview webview.sh 480 window)
  # The app as a Linux desktop program: an unusable runtime folder, a second start, menu ids
  # that survive a redraw, and SIGTERM, SIGINT, SIGHUP and the bus going away leaving nothing
  # behind.
  velmora_gui_test(gui_desktop desktop.sh 360)
  # The window's program replaced under the running app, as an update does before the
  # relaunch: one of another build is refused with a line in the log, and a later one shows the
  # window (10 s).
  velmora_gui_test(gui_window_update window_update.sh 240 window)
  # The window's program in trouble: killed while the sign-in offer shows it is started again
  # with the same screen and the saved state untouched, a stopped one is replaced at the user's
  # show (stuck), the fourth end in a minute is logged once and the fifth with its count, one
  # that never says it is ready is ended; Quit and SIGTERM with a stopped one and a watch that
  # ignores SIGTERM clear the screen and end (about 2 minutes: the fourth and fifth ends are
  # counted once the earlier ones have left the app's minute).
  velmora_gui_test(gui_window_program window_program.sh 360 window)
  # A window program that floods its output while reading nothing: the menu keeps answering
  # (every GetLayout answered, the 99th percentile under 1 s), the run is ended once with a line
  # in the log, the window shows again, and the app's memory comes back (about 15 s).
  velmora_gui_test(gui_window_flood window_flood.sh 240 window)
  # What hostile sources make the app write: a display name with terminal codes and secrets, a
  # window program's notices with ANSI and OSC sequences, BEL, NUL and secrets, then eight of
  # nearly 8 MiB: no such byte and no secret on standard error or in the log, the big ones add
  # at most 4 KiB to standard error while the menu keeps answering (as in gui_window_flood), and
  # a kill -9 right after is logged (about 15 s).
  velmora_gui_test(gui_notices notices.sh 240 window)
  # What a window program writes on its standard output and error, ANSI and OSC sequences, BEL,
  # secrets and a flood: none of it on the app's standard error; in the log cleaned and redacted
  # under "window: ", 40 lines a run and one saying how many were left out, while the menu keeps
  # answering and the program is never held in its writes (about 15 s).
  velmora_gui_test(gui_window_output window_output.sh 240 window)
  # Standard error that nobody reads (a FIFO held open, unread, then a reader stopped with
  # SIGSTOP), flooded by thousands of tray-host notices and the tray library's warnings of a
  # watcher whose refusal holds secrets: the menu keeps answering, the lines left out are told on
  # standard error and in the log once it reads again, Quit ends the app and its log says how many
  # lines could not be written; no secret on standard error or in the log (about 40 s).
  velmora_gui_test(gui_stderr stderr_stalled.sh 240 log link)
  # Under a window manager that prevents focus stealing (metacity), a show asked for in the tray
  # comes to the front with the keyboard focus while another application has it, and a restart
  # after a crash shows the window without taking the focus (about 20 s).
  velmora_gui_test(gui_focus focus.sh 240 window)
  # The page's web process killed while the window shows: the window answers Escape and its
  # buttons again, each end logged once; the fourth in a minute ends the window's program,
  # which the app starts again (about 15 s).
  velmora_gui_test(gui_page_process page_process.sh 240 window)
  # What the app ends and what it leaves running: the CLI's service, started as daemons start,
  # outlives Quit and SIGTERM; what it opens for the user (browser, folder, the desktop app)
  # outlives Quit; twenty opens of each kind leave no zombie (up to about 90 s: the keep-alive
  # starts the service in seconds 10 to 19 of a minute; over 200 s on a loaded machine).
  velmora_gui_test(gui_processes processes.sh 600 window)
  # What a CLI may say reaches the tray: after "Device ready", a problem with an escaped NUL, a
  # skipped 1e400 and a lone surrogate in the firmware version each show the unplug, and the log
  # says what was changed to draw it (about 25 s).
  velmora_gui_test(gui_hostile_status hostile_status.sh 180)
  # The tray icon on dark and light desktops: a symbolic vector in the item's icon theme path,
  # light while a stand-in portal or GTK's theme says dark and dark while light, following a
  # change within 3 s; the window and the About panel show the app's icon (about 10 s).
  velmora_gui_test(gui_tray_icon tray_icon.sh 240 window)
  # The tray icon in an XEmbed tray (trayer) with no StatusNotifierWatcher: the log says once that
  # it is shown there, with no GDK critical; its contrast with a dark tray on a dark desktop and a
  # light tray on a light one is at least 3:1 at 16 to 48 px, measured in the tray's screenshots;
  # both clicks open its menu; a StatusNotifierWatcher that appears gets the symbolic icon and the
  # XEmbed one goes; a tray that gives its colours draws the symbolic icon in them; Quit leaves
  # nothing complaining (about 30 s).
  velmora_gui_test(gui_xembed_tray xembed_tray.sh 240)
  # What the user looks at, on an X11 desktop (metacity): each activation of a GTK application, a
  # window matched through StartupWMClass and the maker's desktop app reaches the watch; with
  # the desktop app's window open, a failing watch does not lead to the service's start
  # (up to about 80 s: the keep-alive decides in seconds 10 to 19 of a minute).
  velmora_gui_test(gui_front front.sh 300 platform follow)
  # The app's own window and its About panel are the app: while either is in front the watch
  # reads the app's id; their WM_CLASS names the installed desktop entry's StartupWMClass and they
  # carry the app's GTK application id, still skipping the taskbar; the window's program owns no
  # name on the session bus (about 15 s).
  velmora_gui_test(gui_own_window own_window.sh 240 window platform follow)
  # The X server the app runs on (the test's own) killed while the window shows and a watch that
  # neither reads nor takes SIGTERM runs: the app ends with a status other than 0 and a line in
  # the log, leaving neither the watch nor the window program's group (about 10 s).
  velmora_gui_test(gui_display_gone display_gone.sh 180 window)
  # The app in a Wayland session (weston's headless backend; no X server, so not under xvfb.sh):
  # before a tray host the log says why the icon is not shown, and once one starts that it is;
  # the window and the About panel have the app's id as their xdg-shell app_id, the window's
  # program owns no bus name, and Quit leaves no GTK critical and no tray library warning
  # (about 15 s).
  add_test(NAME gui_wayland
    COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/gui/wayland.sh
            $<TARGET_FILE:velmora-device> $<TARGET_FILE:velmora-sim-target>
            ${CMAKE_BINARY_DIR}/screenshots/gui)
  set_tests_properties(gui_wayland PROPERTIES LABELS "gui;nosan;shell;main;window;link" TIMEOUT 240)
  # The window program alone, this test in the app's place over its pipes: ready first with its
  # version, a hello of another version ending it with status 0, a garbage line refused without
  # ending it, a hello, an event and a show taken and the page's command passed on, the end of its
  # input ending it with 0 and nothing of its process group left; events reaching the page as data
  # and one it cannot take coming back as a notice; its page's web process killed and the page
  # answering again, the fourth kill in a minute ending it; every end saying why
  # (about 15 s).
  add_test(NAME gui_window_protocol
    COMMAND ${velmora_gui_display} /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/gui/window_protocol.py
            $<TARGET_FILE:velmora-window>)
  set_tests_properties(gui_window_protocol PROPERTIES LABELS "gui;nosan;window;link" TIMEOUT 180)
  # The three that wait longest for the app's own timers (the hidden window's minute, the
  # keep-alive's seconds of a minute, the window program's minute of ends) start first, beside
  # the quick unit tests.
  set_tests_properties(gui_webview gui_processes gui_window_program PROPERTIES COST 200)
  # Tests that run the most processes at once (the window program with the page's web processes,
  # a window manager and other applications, a flooding stand-in) count for two processors, so
  # that fewer of them start side by side.
  set_tests_properties(gui_window_program gui_page_process gui_front gui_focus gui_window_protocol
    gui_own_window gui_display_gone gui_window_flood gui_notices PROPERTIES PROCESSORS 2)
endif()
