velmora_test_covers(link)
# The line channel is the folder's GTK library's (GLib's main loop, no display).
target_link_libraries(${target} PRIVATE velmora_link_gtk)
