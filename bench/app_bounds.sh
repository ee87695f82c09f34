#!/usr/bin/env bash
# The app's own time bounds, measured on a quiet machine: the real executables as the GUI tests
# run them (each test under tests/gui/xvfb.sh with a private session bus, the test's tray watcher
# and the simulated CLI). The GUI tests run beside other work, so they wait for these events with
# limits that a loaded machine meets and print how soon each came; this runs those tests one
# after another, RUNS times, reads those lines, and holds each figure to the app's bound.
# Figures and marks (each figure's median and worst over every time it was measured; the mark
# holds when the worst meets it):
#  - a front line at the watch: from an activation (xdotool windowactivate --sync returned) to
#    the watch's last input line naming the application in front (gui_front, gui_own_window:
#    "…: the watch reads "ID" after N ms", looked at every 10 ms): <= 1 s;
#  - the page after its web process was killed (kill -9 of the WebKitWebProcess while the
#    sign-in offer shows; gui_page_process): from the kill to Escape hiding the window, and to
#    Return pressing "Sign in" (the simulated CLI records the sign-in), keys pressed every 0.1 s:
#    <= 3 s;
#  - the screen cleared at the app's end, with a stopped window program and a CLI watch that reads
#    nothing and ignores SIGTERM (gui_window_program, Quit clicked in the menu and SIGTERM): from
#    the click's return or the kill to the window unmapped and the tray item's bus name released,
#    as the X server and the bus daemon tell (tests/gui/gone.py): <= 0.5 s;
#  - the app's end: the same two, Quit in a plain session (gui_front: "NAME: ended N ms after
#    Quit") and the app's X server killed under it (gui_display_gone), to the process seen ended
#    (looked at every 10 ms): <= 3.5 s;
#  - GetLayout, the tray menu read over D-Bus every 20 ms (each read asked on time whether or not
#    earlier ones answered, 5 s each) while a window program floods its output and reads nothing
#    (gui_window_flood), and while 8 notices of 8 MiB arrive (gui_notices): 99th percentile
#    < 100 ms and slowest < 500 ms in each such sampling.
# One verdict line per mark; the exit status is 0 whether marks are met or missed, 1 only when
# something could not be measured (a test printed none of a figure's lines). A test that failed a
# check of its own is named, with the file that holds its output. Nothing leaves the machine, and
# the run ends by itself (about 4 minutes a run: gui_front waits for the keep-alive's seconds of a
# minute, gui_window_program for the app's minute of window program ends).
# Usage: bench/app_bounds.sh [BUILD_DIR] (default: build; it must hold the app, its window program
# and the simulator: cmake --build BUILD_DIR --target velmora-device velmora-window
# velmora-sim-target).
# Environment: VELMORA_BOUNDS_RUNS (runs of the tests, default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
runs=${VELMORA_BOUNDS_RUNS:-2}
for file in velmora-device velmora-window velmora; do
  [ -x "$build/bin/$file" ] || { echo "app_bounds: $build/bin/$file is missing: build it first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
figures=$work/figures  # lines "FIGURE MILLISECONDS"
: > "$figures"
failed=()

# run TEST SCRIPT: the GUI test as ctest runs it; its output in $work/TEST-RUN.out.
run() {
  local out=$work/$1-$run.out
  echo "  $1 (run $run of $runs)"
  if ! bash "$root/tests/gui/xvfb.sh" dbus-run-session -- bash "$root/tests/gui/$2" \
    "$build/bin/velmora-device" "$build/bin/velmora" "$work/screenshots" > "$out" 2>&1; then
    cp "$out" "$build/app_bounds-$1-$run.out"
    failed+=("$1 (run $run; its output: $build/app_bounds-$1-$run.out)")
  fi
}
# take FIGURE SED-EXPRESSION FILE...: the numbers the expression prints from the lines of FILE.
take() {
  local figure=$1 expression=$2
  shift 2
  { sed -n "$expression" "$@" 2> /dev/null || true; } | sed "s/^/$figure /" >> "$figures"
}

echo "the GUI tests that see the app's bounds, one after another:"
for run in $(seq "$runs"); do
  run front front.sh
  run own_window own_window.sh
  run page_process page_process.sh
  run window_program window_program.sh
  run display_gone display_gone.sh
  run window_flood window_flood.sh
  run notices notices.sh
done

take front 's/.*: the watch reads "[^"]*" after \([0-9]*\) ms$/\1/p' "$work"/front-*.out \
  "$work"/own_window-*.out
take page 's/^\(Escape hid the window\|Return pressed "Sign in"\) \([0-9]*\) ms after the kill$/\2/p' \
  "$work"/page_process-*.out
take cleared 's/^[A-Za-z]*: the window off the screen after \([0-9]*\) ms, the tray item after \([0-9]*\) ms,.*/\1\n\2/p' \
  "$work"/window_program-*.out
take ended 's/^[A-Za-z]*: the window off the screen after .*, the app ended after \([0-9]*\) ms$/\1/p' \
  "$work"/window_program-*.out
take ended 's/^[a-z]*: ended \([0-9]*\) ms after Quit$/\1/p' "$work"/front-*.out
take ended 's/^the app ended after \([0-9]*\) ms with status .*/\1/p' "$work"/display_gone-*.out
take p99 's/^GetLayout .* 99th percentile \([0-9.]*\) ms, worst [0-9.]* ms$/\1/p' \
  "$work"/window_flood-*.out "$work"/notices-*.out
take worst 's/^GetLayout .* 99th percentile [0-9.]* ms, worst \([0-9.]*\) ms$/\1/p' \
  "$work"/window_flood-*.out "$work"/notices-*.out

status=0
# mark FIGURE BOUND WHAT: the figure's median and worst against BOUND (ms), in one verdict line.
mark() {
  local values
  values=$(awk -v f="$1" '$1 == f {print $2}' "$figures" | sort -n)
  if [ -z "$values" ]; then
    echo "  $3: not measured (no test printed it)"
    status=1
    return
  fi
  awk -v bound="$2" -v what="$3" '
    { v[NR] = $1 }
    END {
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "  %s: median %g ms, worst %g ms over %d; mark <= %g ms: %s\n", what, median, v[NR],
        NR, bound, v[NR] <= bound ? "meets the mark" : "MISSES the mark"
    }' <<< "$values"
}
echo "the app's bounds:"
mark front 1000 "front line at the watch after an activation"
mark page 3000 "page answering Escape or Return after its web process was killed"
mark cleared 500 "window and tray item off the screen at Quit and SIGTERM"
mark ended 3500 "app ended at Quit, SIGTERM and its display gone"
mark p99 100 "GetLayout's 99th percentile while flooded"
mark worst 500 "slowest GetLayout while flooded"
for test in "${failed[@]}"; do
  echo "  note: the test $test failed a check of its own"
done
exit "$status"
