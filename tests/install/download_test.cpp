// Installs through the real shell and libcurl against HTTPS servers on 127.0.0.1 whose
// certificates come from a test CA, trusted for these runs only (the script's test CA file).
// The script is downloaded completely before anything runs: a failed, cut, unframed or
// non-https download never reaches the shell.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "cli/cli_children.hpp"
#include "support.hpp"
#include "update_support.hpp"
#include "workflows/install.hpp"

namespace velmora::workflows::install {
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

// script_server.py: bodies that end with the connection, chunked bodies, cut chunked bodies,
// and a plain HTTP server that answers.
class ScriptServer {
 public:
  explicit ScriptServer(const fs::path& root) {
    const auto& pki = test::pki();
    auto started = cli::start_process(
        cli::Command{"/usr/bin/python3",
                     {std::string(VELMORA_SOURCE_DIR) + "/tests/install/script_server.py",
                      pki.cert.string(), pki.key.string(), root.string()},
                     {}},
        cli::Input::Pipe);
    if (!started) std::abort();
    process_ = std::move(*started);
    std::string line;
    pollfd ready{process_.out.get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
      char buffer[64];
      const auto n = ::read(process_.out.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream ports(line);
    ports >> port_ >> plain_port_;
    if (port_ <= 0 || plain_port_ <= 0) std::abort();
  }
  ~ScriptServer() {
    process_.in.reset();  // the server ends with its standard input
    ::kill(-process_.pid, SIGKILL);
    int status = 0;
    cli::reap(process_.pid, status);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string plain_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
  }

 private:
  cli::Process process_;
  int port_ = 0;
  int plain_port_ = 0;
};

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
  std::string path;    // on the test server, or a whole URL
  const char* detail;  // part of the reason given
};

// Nothing ran, no second run began, and the reason was logged and shown.
void expect_refused(const Download& test,
                    const std::expected<void, std::vector<std::string>>& result,
                    const std::string& detail) {
  ASSERT_FALSE(result.has_value());
  const auto lines = test.log->lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("install: --host download failed: ")) << lines[0];
  EXPECT_NE(lines[0].find(detail), std::string::npos) << lines[0];
  ASSERT_EQ(result.error().size(), 2u);
  EXPECT_EQ(result.error()[0], "The install script could not be downloaded.");
  EXPECT_NE(result.error()[1].find(detail), std::string::npos) << result.error()[1];
}

TEST_F(Download, FailedOrNonHttpsDownloadRunsNothing) {
  const Refused cases[] = {
      {.what = "not found", .path = "/status/404", .detail = "404"},
      {.what = "server error", .path = "/status/500", .detail = "500"},
      {.what = "shorter than announced", .path = "/truncate/half.sh", .detail = "transfer closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_unique<testing::MemoryLog>();
    Script script = from(c.path);
    if (c.path.starts_with("http:")) script.url = c.path;
    expect_refused(*this, install(script), c.detail);
  }
}

TEST_F(Download, PlainHttpIsRefusedAlsoWhereItWouldAnswer) {
  ScriptServer servers(root.path());
  const std::string plain = servers.plain_url("/files/half.sh");
  const Refused cases[] = {
      {.what = "a redirect to http",
       .path = servers.url("/redirect-plain/half.sh"),
       .detail = "Protocol \"http\""},
      {.what = "an http address", .path = plain, .detail = "Protocol \"http\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_unique<testing::MemoryLog>();
    expect_refused(*this, install(Script{c.path, test::pki().ca, 20s}), c.detail);
  }
  // Both would have given the script.
  const std::string fetched = (root.path() / "fetched").string();
  ASSERT_EQ(test::run({"curl", "-sSfL", "-o", fetched, plain}), 0);
  EXPECT_EQ(test::read_text(fetched), test::read_text(root.path() / "half.sh"));
}

TEST_F(Download, ABodyThatEndsOnlyWithTheConnectionRunsNothing) {
  // Without TLS close_notify the cut half looks just like the whole: neither is taken.
  ScriptServer unframed(root.path());
  const Refused cases[] = {
      {.what = "half, then the connection closes",
       .path = "/no-length/half.sh",
       .detail = "did not say where the script ends"},
      {.what = "whole, then the connection closes",
       .path = "/no-length-whole/half.sh",
       .detail = "did not say where the script ends"},
      {.what = "chunks cut before the last one",
       .path = "/chunked-cut/half.sh",
       .detail = "transfer closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_unique<testing::MemoryLog>();
    expect_refused(*this, install(Script{unframed.url(c.path), test::pki().ca, 20s}), c.detail);
  }
  // Chunks end with a last chunk of their own: that body is known to be whole.
  log = std::make_unique<testing::MemoryLog>();
  ASSERT_TRUE(install(Script{unframed.url("/chunked/steps.sh"), test::pki().ca, 20s}).has_value());
  EXPECT_EQ(reported("args", 1), "--desktop");
}

TEST_F(Download, UntrustedCertificateIsRefusedWhateverTheUsersCurlConfigurationSays) {
  // An "insecure" line in ~/.curlrc made the curl program take any certificate.
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  test::write_file(root.path() / "home" / ".curlrc", "insecure\n");
  ::setenv("HOME", (root.path() / "home").c_str(), 1);
  // The test CA is made afresh by the test: nothing else trusts it.
  Script script = from("/files/steps.sh");
  script.test_ca_file.reset();
  const auto result = install(script);
  if (home != nullptr)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  expect_refused(*this, result, "certificate");
}

TEST_F(Download, AStalledDownloadEndsAtTheRunsLimit) {
  const auto begun = std::chrono::steady_clock::now();
  const auto result = install(from("/stall/steps.sh", 1s));  // the headers, then nothing
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::vector<std::string>{"Setup timed out."});
  EXPECT_EQ(log->lines(), std::vector<std::string>{"install: --host timed out after 1 s"});
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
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

// The download's helper, killed, hung or talking nonsense mid-download: the run fails as a failed
// or timed-out download does, nothing runs and no temporary file stays.
class DownloadHelper : public Download {
 protected:
  fs::path temp = root.path() / "temp";
  std::optional<std::string> saved_tmpdir;

  DownloadHelper() {
    fs::create_directories(temp);
    if (const char* value = std::getenv("TMPDIR")) saved_tmpdir = value;
    ::setenv("TMPDIR", temp.c_str(), 1);
  }
  ~DownloadHelper() override {
    if (saved_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // The install with a stand-in helper that runs `then` after its "ready".
  std::expected<void, std::vector<std::string>> install_with(const std::string& then,
                                                             cli::Duration limit) {
    const auto program = root.path() / "stand-in";
    test::write_stand_in(program, then);
    return install_from(
        from("/files/steps.sh", limit), shell, *log, [] { return true; },
        [this](std::string_view phrase) { steps.emplace_back(phrase); },
        [&](const Script& script, const fs::path& file, cli::Duration within) {
          return download(script, file, within, log.get(),
                          install::Helper{.program = program, .grace = 200ms});
        });
  }

  void expect_nothing_left() const {
    EXPECT_TRUE(fs::is_empty(temp)) << "a temporary folder stayed";
    EXPECT_FALSE(logged_part("--host exit"));
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(cli::live_children(), 0u);
  }
};

TEST_F(DownloadHelper, KilledMidDownloadTheDownloadFails) {
  std::optional<std::expected<void, std::vector<std::string>>> result;
  std::jthread running([&] { result.emplace(install(from("/stall/steps.sh", 60s))); });
  const auto helper = test::downloading_helper(10s);
  ASSERT_TRUE(helper) << "no helper downloading";
  ::kill(*helper, SIGKILL);
  running.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(),
            (std::vector<std::string>{"The install script could not be downloaded.",
                                      "the download helper ended before its answer"}));
  EXPECT_TRUE(logged("install: the helper ended before its answer (signal 9)"));
  EXPECT_TRUE(
      logged("install: --host download failed: the download helper ended before its answer"));
  expect_nothing_left();
}

TEST_F(DownloadHelper, OneThatHangsEndsAtTheRunsLimit) {
  const auto sleeper = root.path() / "sleeper";
  const auto result = install_with("sleep 600 &\necho $! > '" + sleeper.string() + "'\nwait", 1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::vector<std::string>{"Setup timed out."});
  EXPECT_TRUE(logged("install: the helper did not answer within 1.2 s: ended"));
  EXPECT_TRUE(logged("install: --host timed out after 1 s"));
  EXPECT_TRUE(testing::reap_adopted(testing::pid_in(sleeper))) << "its group outlived it";
  expect_nothing_left();
}

TEST_F(DownloadHelper, NonsenseFailsTheDownload) {
  const auto result = install_with("echo '{\"type\":\"done\"'\nsleep 600", 60s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (std::vector<std::string>{"The install script could not be downloaded.",
                                      "the download helper's answer is not understood"}));
  EXPECT_TRUE(logged("install: the helper's answer is not understood: not one JSON value"));
  expect_nothing_left();
}

}  // namespace
}  // namespace velmora::workflows::install
