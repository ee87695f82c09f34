# The menu's latency bounds shared by the GUI tests that flood the app: source it from bash after
# lib.sh. gui_latency_within FILE WHILE: FILE holds the line of `sni.py latency` (GetLayout
# sampled every 20 ms); prints it with WHILE (what went on meanwhile) and counts a failure unless
# 100 reads or more were made, none failed, the 99th percentile is under 100 ms and the slowest
# under 500 ms.
gui_latency_within() {
  local reads failed p50 p99 worst
  read -r _ reads _ failed _ p50 _ p99 _ worst < "$1"
  echo "GetLayout $2: $reads reads, $failed failed, median $p50 ms," \
    "99th percentile $p99 ms, worst $worst ms"
  [ "${reads:-0}" -ge 100 ] || gui_fail "only ${reads:-no} menu reads were made"
  [ "${failed:-1}" -eq 0 ] || gui_fail "$failed menu reads failed"
  awk -v p="${p99:-inf}" 'BEGIN { exit !(p < 100) }' ||
    gui_fail "99th percentile of GetLayout: $p99 ms (bound: 100)"
  awk -v w="${worst:-inf}" 'BEGIN { exit !(w < 500) }' ||
    gui_fail "slowest GetLayout: $worst ms (bound: 500)"
}
