# The desktop shell (src/shell), what the app and its window program share (src/link), the app's
# wiring (src/main), the window program (src/window) and the executables velmora-device and
# velmora-window. Only the GTK libraries and the entries see GTK, and only src/window WebKit; the
# wiring is a library (velmora_main, src/main without main.cpp) that the tests drive through the
# headless shell.

# The shell's folder holds two libraries: the GTK part (gtk_*) and the rest.
file(GLOB VELMORA_SHELL_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.hpp)
set(VELMORA_SHELL_GTK_HEADERS ${VELMORA_SHELL_HEADERS})
list(FILTER VELMORA_SHELL_HEADERS EXCLUDE REGEX "/gtk_[^/]*$")
list(FILTER VELMORA_SHELL_GTK_HEADERS INCLUDE REGEX "/gtk_[^/]*$")
velmora_folder_library(shell
  SOURCES ${CMAKE_SOURCE_DIR}/src/shell/headless.cpp ${CMAKE_SOURCE_DIR}/src/shell/menu_text.cpp
          ${CMAKE_SOURCE_DIR}/src/shell/appearance.cpp
          ${CMAKE_SOURCE_DIR}/src/shell/window_supervisor.cpp
  HEADERS ${VELMORA_SHELL_HEADERS}
  FOLDERS kit link log LIBS nlohmann_json::nlohmann_json Threads::Threads)

# What the app and its window program share (src/link): the protocol they speak and the tray's
# template image (velmora_link), and the GTK pieces both use, the line channel they speak over,
# the built-in icons, the pixbuf, the app's identity on their windows and GLib's log writer, which
# takes GLib's lines the way of the app's own (velmora_link_gtk, the gtk_* files).
file(GLOB VELMORA_LINK_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/link/*.hpp)
set(VELMORA_LINK_GTK_HEADERS ${VELMORA_LINK_HEADERS})
list(FILTER VELMORA_LINK_HEADERS EXCLUDE REGEX "/gtk_[^/]*$")
list(FILTER VELMORA_LINK_GTK_HEADERS INCLUDE REGEX "/gtk_[^/]*$")
velmora_folder_library(link
  SOURCES ${CMAKE_SOURCE_DIR}/src/link/protocol.cpp ${CMAKE_SOURCE_DIR}/src/link/glyph.cpp
          ${CMAKE_SOURCE_DIR}/src/link/lines.cpp
  HEADERS ${VELMORA_LINK_HEADERS} FOLDERS kit LIBS nlohmann_json::nlohmann_json)

file(GLOB VELMORA_MAIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/main/*.cpp)
list(FILTER VELMORA_MAIN_SOURCES EXCLUDE REGEX "/main\\.cpp$")
velmora_folder_library(main SOURCES ${VELMORA_MAIN_SOURCES}
  FOLDERS cli core follow kit link log runner shell update workflows
  LIBS nlohmann_json::nlohmann_json Threads::Threads)

# The desktop programs: the app's GTK shell and the window program velmora-window, the only one
# that links WebKit, which the app starts when the window is first shown and ends once it has
# stayed hidden a while (src/shell/gtk_window_program.hpp): start-up, a hidden window and a window
# hidden for a while pay nothing for it.
# x11: the app ends as at Quit when its display connection is lost, with Xlib's handler of ours.
pkg_check_modules(VELMORA_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 x11)
# x11: the window program says why it ends when its display connection is lost.
pkg_check_modules(VELMORA_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
pkg_check_modules(VELMORA_LINK_GTK REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0 gtk+-3.0)
file(GLOB VELMORA_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk_*.cpp)
if(VELMORA_GTK_SOURCES)
  # The icons of config/icons, built into both programs as a GResource (link/gtk_icons.hpp), so
  # that a run from the build tree needs nothing installed: the app's icon where the icon theme
  # finds it by the bundle id, and the tray's symbolic icon in two shades, its foreground the
  # text colour of GTK's own light and dark themes (the first for light desktops). Each shade is
  # also a full-colour file of the same drawing, named without "-symbolic", which GTK draws as it
  # is in an XEmbed tray that gives no colours of its own.
  set(VELMORA_ICONS ${CMAKE_BINARY_DIR}/generated/icons)
  set(VELMORA_TRAY_dark "#2e3436")
  set(VELMORA_TRAY_light "#eeeeec")
  set(VELMORA_ICON_FILES ${CMAKE_SOURCE_DIR}/config/icons/velmora-device.svg)
  set(VELMORA_TRAY_FILES "")
  foreach(shade IN ITEMS dark light)
    set(FOREGROUND ${VELMORA_TRAY_${shade}})
    foreach(file IN ITEMS tray-${shade}-symbolic.svg tray-${shade}.svg)
      configure_file(${CMAKE_SOURCE_DIR}/config/icons/velmora-device-tray-symbolic.svg.in
                     ${VELMORA_ICONS}/${file} @ONLY)
      list(APPEND VELMORA_ICON_FILES ${VELMORA_ICONS}/${file})
      string(APPEND VELMORA_TRAY_FILES "    <file>${file}</file>\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${VELMORA_ICONS}/icons.gresource.xml CONTENT "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"/velmora/icons\">
    <file alias=\"scalable/apps/${VELMORA_BUNDLE_ID}.svg\">velmora-device.svg</file>
  </gresource>
  <gresource prefix=\"/velmora/tray\">
${VELMORA_TRAY_FILES}  </gresource>
</gresources>
")
  find_program(VELMORA_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
  set(VELMORA_ICONS_C ${VELMORA_ICONS}/icons_resource.c)
  add_custom_command(OUTPUT ${VELMORA_ICONS_C}
    COMMAND ${VELMORA_GLIB_COMPILE_RESOURCES} --generate-source --manual-register
            --c-name velmora_icons --target=${VELMORA_ICONS_C}
            --sourcedir=${CMAKE_SOURCE_DIR}/config/icons --sourcedir=${VELMORA_ICONS}
            ${VELMORA_ICONS}/icons.gresource.xml
    DEPENDS ${VELMORA_ICONS}/icons.gresource.xml ${VELMORA_ICON_FILES}
    COMMENT "Building the icons in")
  file(GLOB VELMORA_LINK_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/link/gtk_*.cpp)
  velmora_folder_library(link_gtk FOLDER link SOURCES ${VELMORA_LINK_GTK_SOURCES} ${VELMORA_ICONS_C}
    HEADERS ${VELMORA_LINK_GTK_HEADERS} FOLDERS kit link log LIBS PkgConfig::VELMORA_LINK_GTK)

  # The window program's page, embedded at build time with its settings (config/).
  set(VELMORA_PAGE_CPP ${CMAKE_BINARY_DIR}/generated/page.cpp)
  add_custom_command(OUTPUT ${VELMORA_PAGE_CPP}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -DOUTPUT=${VELMORA_PAGE_CPP}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_page.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/main.js
            ${CMAKE_SOURCE_DIR}/web/styles.css ${CMAKE_SOURCE_DIR}/cmake/embed_page.cmake
    COMMENT "Embedding the page")
  file(GLOB VELMORA_WINDOW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/window/*.cpp)
  list(FILTER VELMORA_WINDOW_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  velmora_folder_library(window SOURCES ${VELMORA_WINDOW_SOURCES} ${VELMORA_PAGE_CPP}
    FOLDERS kit link link_gtk LIBS PkgConfig::VELMORA_WEBKIT NO_UNITY)
  # Beside the app, in the build's bin/ as in the installed bundle. Its entry links and includes
  # the folders it names, as a folder library does.
  set(VELMORA_WINDOW_ENTRY_FOLDERS kit link link_gtk window)
  add_executable(velmora-window ${CMAKE_SOURCE_DIR}/src/window/main.cpp)
  velmora_include_check(velmora-window FOLDER window FOLDERS ${VELMORA_WINDOW_ENTRY_FOLDERS}
    FILES ${CMAKE_SOURCE_DIR}/src/window/main.cpp)
  list(TRANSFORM VELMORA_WINDOW_ENTRY_FOLDERS PREPEND velmora_)
  target_link_libraries(velmora-window PRIVATE ${VELMORA_WINDOW_ENTRY_FOLDERS})
  velmora_target_flags(velmora-window)

  # The shell's GTK part, a library of its own beside the headless one: only the executable
  # links it.
  velmora_folder_library(shell_gtk FOLDER shell SOURCES ${VELMORA_GTK_SOURCES}
    HEADERS ${VELMORA_SHELL_GTK_HEADERS} FOLDERS shell kit link link_gtk log
    LIBS PkgConfig::VELMORA_GTK NO_UNITY)
  target_compile_definitions(velmora_shell_gtk PRIVATE
    VELMORA_WINDOW_PROGRAM="$<TARGET_FILE_NAME:velmora-window>")
  # The entry links and includes the folders it names, as a folder library does.
  set(VELMORA_ENTRY_FOLDERS cli kit main shell_gtk)
  add_executable(velmora-device ${CMAKE_SOURCE_DIR}/src/main/main.cpp)
  velmora_include_check(velmora-device FOLDER main FOLDERS ${VELMORA_ENTRY_FOLDERS}
    FILES ${CMAKE_SOURCE_DIR}/src/main/main.cpp)
  list(TRANSFORM VELMORA_ENTRY_FOLDERS PREPEND velmora_)
  target_link_libraries(velmora-device PRIVATE ${VELMORA_ENTRY_FOLDERS})
  # The programs it starts, beside it in bin/ as in the bundle.
  add_dependencies(velmora-device velmora-window velmora-update)
  velmora_target_flags(velmora-device)
endif()

# `cmake --install build --prefix ~/.local` lays the app out as a bundle folder that the
# self-update can swap as a whole (lib/velmora-device/VelmoraDevice.app/Contents/MacOS/...), with
# a link in bin/, a desktop entry and the icon. The login item records the bundle's executable.
if(TARGET velmora-device)
  set(VELMORA_BUNDLE "lib/velmora-device/VelmoraDevice.app")
  file(READ ${CMAKE_SOURCE_DIR}/config/velmora-device.desktop.in VELMORA_DESKTOP_ENTRY)
  set(EXEC "@EXEC@")
  string(CONFIGURE "${VELMORA_DESKTOP_ENTRY}" VELMORA_DESKTOP_ENTRY @ONLY)
  # The prefix is known only at install time (--prefix), so the entry's Exec is made then, and
  # checked before anything is copied.
  install(CODE "
    set(velmora_bundle [==[${VELMORA_BUNDLE}]==])
    set(velmora_entry_name [==[${VELMORA_BUNDLE_ID}.desktop]==])
    set(velmora_entry [==[${VELMORA_DESKTOP_ENTRY}]==])")
  install(CODE [[
    set(velmora_exe "${CMAKE_INSTALL_PREFIX}/${velmora_bundle}/Contents/MacOS/velmora-device")
    # An entry's values hold no control characters: such a prefix gets no install, not a
    # broken entry.
    string(ASCII 127 controls)
    foreach(code RANGE 1 31)
      string(ASCII ${code} control)
      string(APPEND controls "${control}")
    endforeach()
    if(velmora_exe MATCHES "[${controls}]")
      message(FATAL_ERROR "No desktop entry can start a path with control characters: ${velmora_exe}")
    endif()
    # One quoted argument: inside the quotes \ " ` $ take a backslash and % is doubled (field
    # codes); then the string escapes of the key file, which a reader undoes first.
    set(exec "${velmora_exe}")
    string(REPLACE "\\" "\\\\" exec "${exec}")
    string(REPLACE "\"" "\\\"" exec "${exec}")
    string(REPLACE "`" "\\`" exec "${exec}")
    string(REPLACE "$" "\\$" exec "${exec}")
    string(REPLACE "%" "%%" exec "${exec}")
    string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
    string(REPLACE "@EXEC@" "${exec}" velmora_entry "${velmora_entry}")
  ]])
  install(TARGETS velmora-device velmora-window
          RUNTIME DESTINATION "${VELMORA_BUNDLE}/Contents/MacOS")
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/velmora-device.svg
          DESTINATION "${VELMORA_BUNDLE}/Contents/Resources")
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/velmora-device.svg
          DESTINATION share/icons/hicolor/scalable/apps RENAME ${VELMORA_BUNDLE_ID}.svg)
  install(CODE [[
    set(apps "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
    file(MAKE_DIRECTORY "${apps}")
    file(WRITE "${apps}/${velmora_entry_name}" "${velmora_entry}")
    message(STATUS "Installing: ${apps}/${velmora_entry_name}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
    file(CREATE_LINK "${velmora_exe}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/velmora-device"
         SYMBOLIC)
  ]])
  add_test(NAME app_install
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/app/install.sh ${CMAKE_BINARY_DIR} ${VELMORA_BUNDLE_ID})
  # The install of the executable: labelled by the area of its script and by src/main.
  set_tests_properties(app_install PROPERTIES LABELS "app;nosan;main" TIMEOUT 60)
endif()
