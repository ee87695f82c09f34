# Sourced by the scripts of bench/ that run the app: sets root (the tree) and build (the build
# folder, BUILD_DIR or build/ made absolute) from the script's arguments; outside a session it
# checks that the app and the simulated CLI are built, runs the calling script again under Xvfb
# with a private session bus, and exits with its status.
# Usage: bench_session NAME "$@"
bench_session() {
  local name=$1
  shift
  root=$(cd "$(dirname "$0")/.." && pwd)
  build=${1:-build}
  case $build in /*) ;; *) build=$root/$build ;; esac
  [ "${2:-}" = --inside-xvfb ] && return 0
  local file
  for file in "$build/bin/velmora-device" "$build/bin/velmora"; do
    [ -x "$file" ] || { echo "$name: $file is missing: build it first" >&2; exit 1; }
  done
  # The accessibility registry that the session starts announces itself on standard output.
  xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- \
    bash "$0" "$build" --inside-xvfb 2> >(grep -v -e '^dbus-daemon\[' >&2) | grep -v SpiRegistry
  exit "${PIPESTATUS[0]}"
}
