# The update helper velmora-update (src/update_helper): the update's check and install and the
# CLI's install-script download, the app's only work that needs libcurl, OpenSSL, libarchive and
# libsodium. The app starts it for one job (src/update/helper_client.hpp), beside it in the
# build's bin/ as in the installed bundle, which a self-update replaces with it.
velmora_folder_library(update_helper FOLDERS cli kit update update_net LIBS PkgConfig::CURL
  SOURCES ${CMAKE_SOURCE_DIR}/src/update_helper/jobs.cpp
          ${CMAKE_SOURCE_DIR}/src/update_helper/script_download.cpp)
# libcrypto: the entry keeps OpenSSL's state (libcurl's TLS) to the process's end.
pkg_check_modules(VELMORA_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
# The entry links and includes the folders it names, as a folder library does.
set(VELMORA_UPDATE_HELPER_ENTRY_FOLDERS link update update_helper)
add_executable(velmora-update ${CMAKE_SOURCE_DIR}/src/update_helper/main.cpp)
velmora_include_check(velmora-update FOLDER update_helper
  FOLDERS ${VELMORA_UPDATE_HELPER_ENTRY_FOLDERS}
  FILES ${CMAKE_SOURCE_DIR}/src/update_helper/main.cpp)
list(TRANSFORM VELMORA_UPDATE_HELPER_ENTRY_FOLDERS PREPEND velmora_)
target_link_libraries(velmora-update PRIVATE ${VELMORA_UPDATE_HELPER_ENTRY_FOLDERS}
  PkgConfig::VELMORA_CRYPTO)
velmora_target_flags(velmora-update)

# In the bundle beside the app (cmake/parts/app.cmake), so that a self-update replaces it too.
if(TARGET velmora-device)
  install(TARGETS velmora-update RUNTIME DESTINATION "${VELMORA_BUNDLE}/Contents/MacOS")
endif()

# The tray process needs none of those libraries: what it loads at start, it pays for at every
# start (their loading and their memory).
if(TARGET velmora-device)
  add_test(NAME app_links_no_network_libraries
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:velmora-device>
            -P ${CMAKE_SOURCE_DIR}/tests/app/no_network_libraries.cmake)
  set_tests_properties(app_links_no_network_libraries PROPERTIES LABELS "app;nosan;main;update;update_helper"
                       TIMEOUT 60)
endif()
