# The shell's pure part: menu texts as the tray draws them, also from statuses the core's reader
# accepts and its model turns into a menu; and the window program's rules (the supervisor), which
# speak the window protocol.
velmora_test_covers(shell core link)
