// Installs through the real shell and curl against an HTTPS server on 127.0.0.1 whose
// certificate comes from a test CA, trusted for these runs only (the script's test CA file).
// The script is downloaded completely before anything runs: a failed, cut or non-https
// download never reaches the shell.

#include <gtest/gtest.h>

#include "../cli/support.hpp"
#include "../update/support.hpp"
#include "install.hpp"

namespace velmora::install {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* steps_script = R"sh(#!/bin/sh
echo "▸ Installing the managed tmux 3.4"
echo "✓ tmux ready"
printf '\033[32m▸ Installing velmora 2.4.1\033[0m\n'
echo "▸ args: $*"
echo "▸ modes: $(stat -c %a "$(dirname "$0")") $(stat -c %a "$0")"
echo "▸ script: $0"
echo "note on stderr" >&2
)sh";

constexpr const char* failing_script = R"sh(#!/bin/sh
echo "▸ Installing velmora"
echo "first"
echo "second" >&2
echo "✗ could not write ~/.velmora" >&2
exit 3
)sh";

constexpr const char* hanging_script = R"sh(#!/bin/sh
echo "▸ Installing the managed tmux"
sleep 30 &
echo "▸ sleeper $!"
wait
)sh";

struct Download : ::testing::Test {
  test::TempDir root;
  test::HttpsServer server{root.path()};
  std::unique_ptr<testing::MemoryLog> log = std::make_unique<testing::MemoryLog>();
  std::vector<std::string> steps;
  SystemShell shell;

  Download() {
    test::write_file(root.path() / "steps.sh", steps_script);
    test::write_file(root.path() / "fail.sh", failing_script);
    test::write_file(root.path() / "hang.sh", hanging_script);
    // Half of this arrives when the transfer is cut: a shell fed the stream would run it.
    test::write_file(root.path() / "half.sh", "#!/bin/sh\necho '▸ first half ran'\n#" +
                                                  std::string(4000, '#') +
                                                  "\necho '▸ second half ran'\n");
  }

  Script from(const std::string& path, cli::Duration limit = 20s) const {
    return Script{server.url(path), test::pki().ca, limit};
  }

  std::expected<void, std::vector<std::string>> install(const Script& script) {
    return install_from(
        script, shell, *log, [] { return true; },
        [this](std::string_view phrase) { steps.emplace_back(phrase); });
  }

  // The value of the step line "▸ name: value" of the given run (0 or 1).
  std::string reported(const std::string& name, std::size_t run) const {
    std::size_t seen = 0;
    for (const auto& line : log->lines()) {
      const std::string prefix = "install: ▸ " + name + ": ";
      if (line.starts_with(prefix) && seen++ == run) return line.substr(prefix.size());
    }
    return "";
  }

  bool logged(const std::string& text) const {
    const auto lines = log->lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool logged_part(const std::string& part) const {
    for (const auto& line : log->lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Download, RunsTheCompleteScriptForBothSteps) {
  ASSERT_TRUE(install(from("/files/steps.sh")).has_value());
  // Run 2 starts again with tmux, a change from the last phrase of run 1.
  EXPECT_EQ(steps, (std::vector<std::string>{"Installing tmux…", "Downloading Velmora…",
                                             "Installing tmux…", "Downloading Velmora…"}));
  EXPECT_EQ(reported("args", 0), "--host");
  EXPECT_EQ(reported("args", 1), "--desktop");
  // A private folder and file, both removed after the run.
  EXPECT_EQ(reported("modes", 0), "700 600");
  for (std::size_t run = 0; run < 2; ++run) {
    const fs::path script = reported("script", run);
    ASSERT_FALSE(script.empty());
    EXPECT_FALSE(fs::exists(script.parent_path())) << script;
  }
  EXPECT_TRUE(logged("install: ✓ tmux ready"));
  EXPECT_TRUE(logged("install: ▸ Installing velmora 2.4.1"));
  EXPECT_TRUE(logged("install: --host exit 0"));
  EXPECT_TRUE(logged("install: --desktop exit 0"));
  EXPECT_FALSE(logged_part("note on stderr"));
}

TEST_F(Download, FollowsAnHttpsRedirect) {
  EXPECT_TRUE(install(from("/redirect/steps.sh")).has_value());
  EXPECT_EQ(reported("args", 1), "--desktop");
}

TEST_F(Download, FailingScriptShowsItsLastLines) {
  const auto result = install(from("/files/fail.sh"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (std::vector<std::string>{"▸ Installing velmora", "first", "second",
                                                      "✗ could not write ~/.velmora"}));
  EXPECT_TRUE(logged("install: --host exit 3"));
  EXPECT_FALSE(logged_part("--desktop"));
}

struct Refused {
  const char* what;
  std::string path;  // on the test server, or a whole URL
  const char* exit_line;
};

TEST_F(Download, FailedOrNonHttpsDownloadRunsNothing) {
  const Refused cases[] = {
      {"not found", "/status/404", "install: --host exit 22"},
      {"server error", "/status/500", "install: --host exit 22"},
      {"cut transfer", "/truncate/half.sh", "install: --host exit 18"},
      {"redirect to http", "/redirect-http/half.sh", "install: --host exit 1"},
      {"plain http", "http://127.0.0.1:" + std::to_string(server.port()) + "/files/half.sh",
       "install: --host exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_unique<testing::MemoryLog>();
    Script script = from(c.path);
    if (c.path.starts_with("http:")) script.url = c.path;
    const auto result = install(script);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(logged(c.exit_line)) << ::testing::PrintToString(log->lines());
    EXPECT_FALSE(logged_part("half ran"));
    EXPECT_FALSE(logged_part("--desktop"));
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_TRUE(result.error()[0].starts_with("curl: ")) << result.error()[0];
  }
}

TEST_F(Download, UntrustedCertificateIsRefused) {
  // The test CA is made afresh by the test: nothing else trusts it.
  Script script = from("/files/steps.sh");
  script.test_ca_file.reset();
  ASSERT_FALSE(install(script).has_value());
  EXPECT_TRUE(logged("install: --host exit 60"));
  EXPECT_FALSE(logged_part("args"));
}

TEST_F(Download, HangingScriptIsKilledWithItsGroupAtTheLimit) {
  const auto begun = std::chrono::steady_clock::now();
  // Long enough for curl and the script to start on a loaded machine.
  const auto result = install(from("/files/hang.sh", 3s));
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(result.has_value());
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(logged("install: --host timed out after 3 s"));
  EXPECT_FALSE(logged_part("--host exit"));
  EXPECT_EQ(steps, (std::vector<std::string>{"Installing tmux…"}));
  std::string pid_text;
  const std::string prefix = "install: ▸ sleeper ";
  for (const auto& line : log->lines()) {
    if (line.starts_with(prefix)) pid_text = line.substr(prefix.size());
  }
  ASSERT_FALSE(pid_text.empty());
  // The script's own child went with the group (this process adopts and reaps it).
  EXPECT_TRUE(testing::reap_adopted(static_cast<pid_t>(std::stoi(pid_text)), 5000ms));
  EXPECT_EQ(result.error().back(), "▸ sleeper " + pid_text);
}

}  // namespace
}  // namespace velmora::install
