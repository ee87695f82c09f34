#!/usr/bin/env bash
# Whole-process speed of the comparison tools (sanitize, url-parse, readers): generates a corpus,
# runs each tool over it from a file into a file, and reports the best of three runs against
# the marks (sanitize ≥ 40 MB/s, url-parse ≥ 1.5 M URLs/s). Exits 1 when a mark is missed.
#
#   bash bench/tools.sh [BUILD_DIR]     (default: the repository's build/; the tools are
#                                        BUILD_DIR/bin/*)
set -euo pipefail
bin=${1:-$(dirname "$0")/../build}/bin
for tool in sanitize url-parse readers; do
  [[ -x $bin/$tool ]] || { echo "tools.sh: $bin/$tool is missing; build it first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The corpus: log lines as the app writes them (about 32 MB), a million URLs of the kinds the
# parser meets (some invalid), and a million device status lines. Seeded, so runs compare.
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rnd = random.Random(15)
word = lambda n: "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n))
log = [
    lambda: f"menu: Velmora Device \u00b7 dial attached \u00b7 fw 1.{rnd.randint(0,9)}.{rnd.randint(0,9)} \u00b7 notify full",
    lambda: f'velmora hardware watch --json: {{"attached":true,"fw":"1.8.0","hw":"rev-c","muted":{rnd.choice(["true","false"])},"notify":"you"}}',
    lambda: f"sign-in: opening https://auth.velmora.example/oauth/authorize?client_id={word(12)}&state={word(16)}#frag",
    lambda: f"install: \x1b[32m==>\x1b[0m Downloading velmora 0.9.{rnd.randint(0,9)} from https://get.velmora.example/cli/install.sh",
    lambda: f"install: wrote /home/tester/.local/bin/velmora (mode 0755) in {rnd.randint(1,999)} ms",
    lambda: f"state: could not read /home/tester/.local/share/app/state.json: No such file or directory",
    lambda: f'velmora auth status --json: {{"signed_in":true,"email":"{word(6)}@example.com","access_token":"{word(24)}"}}',
    lambda: f"velmora login --json: Authorization: Bearer sk-{word(32)}",
    lambda: f"chatgpt: window title \"R\u00e9sum\u00e9 \u2014 Projet d\u2019\u00e9t\u00e9 \u2026\" ({word(5)})",
    lambda: f"tabs: selected tty /dev/ttys{rnd.randint(0,999):03d} in Terminal",
    lambda: f"keep-alive: service down; starting velmora start --if-down",
    lambda: f"watch: ended with code {rnd.randint(0,3)}; restarting in 5 s",
    lambda: f"sign-in: password={word(14)} client_secret: '{word(12)}' api-key={word(12)}",
    lambda: f"velmora --version: velmora 0.9.3 (linux x86_64) \u2014 \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
]
with open(f"{work}/log.txt", "w", encoding="utf-8") as out:
    size = 0
    while size < 32 << 20:
        line = rnd.choice(log)() + "\n"
        size += len(line.encode())
        out.write(line)
hosts = ["example.com", "auth.example.org", "h.example", "192.168.0.1", "[::1]", "xn--nxasmq6b.example", "EXAMPLE.COM"]
urls = [
    lambda: f"https://{rnd.choice(hosts)}/{word(rnd.randint(1,12))}/{word(rnd.randint(1,12))}?q={word(8)}&p={rnd.randint(0,9999)}",
    lambda: f"http://{rnd.choice(hosts)}:{rnd.randint(1,65535)}/a/../{word(6)}/./index.html#{word(4)}",
    lambda: f"https://user:{word(6)}@{rnd.choice(hosts)}/path%20with%20spaces/{word(5)}",
    lambda: f"file:///home/{word(6)}/{word(8)}.txt",
    lambda: f"sc://{word(5)}/{word(7)}?{word(3)}",
    lambda: f"mailto:{word(6)}@example.com",
    lambda: f"HTTPS://{rnd.choice(hosts).upper()}/{word(10)}",
    lambda: f"not a url {word(5)}",
    lambda: f"https://{word(4)} {word(4)}.example/",
]
with open(f"{work}/urls.txt", "w") as out:
    for _ in range(1_000_000):
        out.write(rnd.choice(urls)() + "\n")
with open(f"{work}/status.txt", "w") as out:
    for i in range(1_000_000):
        out.write(f'{{"attached":true,"fw":"1.{i % 10}.0","hw":"rev-c","board":"dial-2","muted":{"true" if i % 3 else "false"},"notify":"{"full" if i % 2 else "you"}"}}\n')
PY

# Best of three wall-clock times of one run, in seconds.
best_time() { # tool args... < input
  local input=$1; shift
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    "$@" <"$input" >"$work/out"
    end=$(date +%s%N)
    local t=$((end - start))
    [[ -z $best || $t -lt $best ]] && best=$t
  done
  echo "$best"
}

status=0
report() { # name, amount, unit, nanoseconds, mark
  local rate
  rate=$(awk -v a="$2" -v ns="$4" 'BEGIN { printf "%.1f", a / (ns / 1e9) }')
  local verdict="ok"
  if [[ -n $5 ]] && awk -v r="$rate" -v m="$5" 'BEGIN { exit !(r < m) }'; then
    verdict="BELOW THE MARK of $5"; status=1
  fi
  printf '%-10s %8.3f s  %10s %s  %s\n' "$1" "$(awk -v ns="$4" 'BEGIN { print ns / 1e9 }')" "$rate" "$3" \
    "${5:+$verdict}"
}

log_mb=$(awk -v b="$(stat -c %s "$work/log.txt")" 'BEGIN { print b / 1e6 }')
HOME=/home/tester report sanitize "$log_mb" MB/s "$(HOME=/home/tester best_time "$work/log.txt" "$bin/sanitize")" 40
report url-parse 1 "M URLs/s" "$(best_time "$work/urls.txt" "$bin/url-parse")" 1.5
report readers 1 "M lines/s" "$(best_time "$work/status.txt" "$bin/readers" status)" ""
exit $status
