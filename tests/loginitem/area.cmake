velmora_test_covers(workflows)
# GLib's key-file and shell-quoting readers check our entries the way a desktop reads them, and
# GIO loads and starts them as a session starts its autostart entries.
if(NOT TARGET PkgConfig::VELMORA_TEST_GLIB)
  pkg_check_modules(VELMORA_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-unix-2.0)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::VELMORA_TEST_GLIB)
