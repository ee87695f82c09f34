velmora_test_covers(log)
# The log is written from many threads at once: run this area under ThreadSanitizer too.
list(APPEND VELMORA_TEST_LABELS threads)
# The tool tests run build/bin/sanitize.
velmora_test_runs(sanitize)
