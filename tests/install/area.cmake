velmora_test_covers(workflows update_helper)
# Install runs download with libcurl (in the update helper) and go through real shells (reader and waiter threads):
# also under TSan. script_server.py here serves the bodies whose end the client cannot know.
list(APPEND VELMORA_TEST_LABELS threads)
# The script's download goes through the update helper, found beside the test program.
velmora_test_runs(velmora-update)
