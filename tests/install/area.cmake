velmora_test_covers(workflows)
# Install runs download with libcurl and go through real shells (reader and waiter threads):
# also under TSan. script_server.py here serves the bodies whose end the client cannot know.
list(APPEND VELMORA_TEST_LABELS threads)
