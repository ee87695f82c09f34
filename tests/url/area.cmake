velmora_test_covers(url)
# The tool test runs build/bin/url-parse.
add_dependencies(${target} url-parse)
