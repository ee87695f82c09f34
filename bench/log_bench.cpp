// Sanitising log text (printable, then redact_with with a home pattern): throughput on
// ordinary lines, and the time of each adversarial line of up to 64 KiB.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "adversarial_lines.hpp"
#include "log/log_text.hpp"

namespace {

using velmora::log::home_pattern_for;
using velmora::log::printable;
using velmora::log::redact_with;

// Lines as the application writes them: area words, CLI output, URLs with and without
// queries, secrets, mail addresses, home paths, colour codes, non-ASCII text.
const std::vector<std::string>& ordinary_lines() {
  static const std::vector<std::string> lines = {
      "menu: Velmora Device \xc2\xb7 dial attached \xc2\xb7 fw 1.4.2 \xc2\xb7 notify full",
      "velmora hardware watch --json: {\"attached\":true,\"fw\":\"1.4.2\",\"hw\":\"rev-c\","
      "\"board\":\"dial-v2\",\"muted\":false,\"notify\":\"you\"}",
      "sign-in: opening https://auth.velmora.example/oauth/authorize?client_id=abc123&state=xyz"
      "&code_challenge=Zm9vYmFy#frag",
      "install: \x1b[32m==>\x1b[0m Downloading velmora 0.9.3 from "
      "https://get.velmora.example/velmora/cli/install.sh",
      "install: wrote /home/tester/.local/bin/velmora (mode 0755)",
      "state: could not read /home/tester/.local/share/ai.ostrevalde.velmora.device/state.json: "
      "No such file or directory",
      "velmora auth status --json: {\"signed_in\":true,\"email\":\"jane.doe@example.com\","
      "\"access_token\":\"eyJhbGciOiJIUzI1NiJ9.payload.sig\"}",
      "update: checking https://releases.velmora.example/velmora-releases/velmora/device/"
      "metadata.json",
      "chatgpt: window title \"R\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 Projet d\xe2\x80\x99\xc3\xa9t\xc3\xa9 "
      "\xe2\x80\xa6\" (Codex)",
      "tabs: selected tty /dev/ttys004 in Terminal",
      "keep-alive: service down; starting velmora start --if-down",
      "velmora login --json: Authorization: Bearer sk-proj-abcdefghijklmnopqrstuvwxyz0123456789",
      "watch: not reading",
      "logs: export failed: timed out",
      "open: browser https://velmora.example/device?ref=menu&sig=0a1b2c3d4e5f",
      "velmora --version: velmora 0.9.3 (linux x86_64) \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa"
      "\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 \xf0\x9f\x8e\x9b\xef\xb8\x8f",
      "login item: registered /home/tester/.config/autostart/ai.ostrevalde.velmora.device.desktop",
      "install: curl: (22) The requested URL returned error: 404 \x1b[1;31mfailed\x1b[0m\r",
      "sign-in: password=hunter2hunter2 client_secret: 'abcDEF123456' api-key=ZZZZZZZZZZZZ",
      "menu or window: view sign_in.browser lines=[\"Continue in your browser\xe2\x80\xa6\"]",
      "velmora logs export --json: {\"path\":\"/home/tester/Library/Logs/velmora-2026-12-15.zip\"}",
      "watch: ended with code 1; restarting in 5 s",
      "install: \xe2\x9c\x93 velmora installed to /home/tester/.local/bin \xe2\x80\x94 run "
      "\xe2\x80\x98velmora login\xe2\x80\x99 next",
      "sign-in: waiting for the browser (code WXYZ-1234)\t\xe2\x80\xa6",
      "update: failed signature",
      "desktop app: opened ai.ostrevalde.velmora.desktop",
      "sign-in: contact support@velmora.example or visit https://velmora.example/help#sign-in",
      "state: saved {\"version\":1,\"cliSeen\":true,\"askedSignIn\":true,\"loginItem\":false}",
  };
  return lines;
}

void sanitise_ordinary(benchmark::State& state) {
  const auto home = home_pattern_for("/home/tester");
  const auto& lines = ordinary_lines();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      std::string out = redact_with(printable(line), home.get());
      benchmark::DoNotOptimize(out);
      bytes += static_cast<std::int64_t>(line.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(sanitise_ordinary);

void sanitise_adversarial(benchmark::State& state, const std::string& line) {
  const auto home = home_pattern_for("/home/u");
  for (auto _ : state) {
    std::string out = redact_with(printable(line), home.get());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, line] : velmora::log::samples::adversarial_lines()) {
    benchmark::RegisterBenchmark(("sanitise_adversarial/" + name).c_str(), sanitise_adversarial,
                                 line)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
