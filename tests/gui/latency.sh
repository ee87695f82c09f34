# The menu's answers while the app is flooded, shared by the GUI tests that flood it: source it
# from bash after lib.sh. gui_latency_within FILE WHILE: FILE holds the line of `sni.py latency`
# (GetLayout sampled every 20 ms, each read given 5 s); prints it with WHILE (what went on
# meanwhile) and counts a failure unless 100 reads or more were made, every one answered, and the
# 99th percentile is under 1 s: a menu that keeps answering, with room for a loaded machine. The
# app's own bounds (99th percentile under 100 ms, none over 500 ms) are bench/app_bounds.sh's,
# which reads the line this prints.
gui_latency_within() {
  local reads failed p50 p99 worst
  read -r _ reads _ failed _ p50 _ p99 _ worst < "$1"
  echo "GetLayout $2: $reads reads, $failed failed, median $p50 ms," \
    "99th percentile $p99 ms, worst $worst ms"
  [ "${reads:-0}" -ge 100 ] || gui_fail "only ${reads:-no} menu reads were made"
  [ "${failed:-1}" -eq 0 ] || gui_fail "$failed menu reads failed or took over 5 s"
  awk -v p="${p99:-inf}" 'BEGIN { exit !(p < 1000) }' ||
    gui_fail "99th percentile of GetLayout: $p99 ms (limit: 1000)"
}
