velmora_test_covers(url)
# The tool test runs build/bin/url-parse.
velmora_test_runs(url-parse)
