# The process and thread tests start threads, so the area also runs under TSan.
list(APPEND VELMORA_TEST_LABELS threads)
