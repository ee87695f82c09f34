// The sign-in state: the strict reading of "auth status --json" and its time limit.

#include <gtest/gtest.h>

#include "support.hpp"
#include "workflows/account.hpp"

using namespace velmora::cli;
using namespace velmora::workflows;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::MemoryLog;
using testing::SimHome;

Output ran(std::string out, std::optional<std::int32_t> code = 0, bool timed_out = false) {
  return Output{std::move(out), "", code, timed_out};
}

struct Answer {
  const char* what;
  Output output;
  std::optional<bool> answer;
};

TEST(SignInState, ReadsTheAnswer) {
  const std::string padded = R"({"loggedIn":true})";
  const Answer cases[] = {
      {.what = "true", .output = ran("{\"loggedIn\":true}\n"), .answer = true},
      {.what = "false", .output = ran("{\"loggedIn\":false}\n"), .answer = false},
      {.what = "exit 1", .output = ran("{\"loggedIn\":true}\n", 1), .answer = std::nullopt},
      {.what = "signal",
       .output = ran("{\"loggedIn\":true}\n", std::nullopt),
       .answer = std::nullopt},
      {.what = "timed out",
       .output = ran("{\"loggedIn\":true}\n", 0, true),
       .answer = std::nullopt},
      {.what = "empty", .output = ran(""), .answer = std::nullopt},
      {.what = "no json", .output = ran("signed in\n"), .answer = std::nullopt},
      {.what = "text first", .output = ran("checking…\n{\"loggedIn\":false}\n"), .answer = false},
      {.what = "first wins",
       .output = ran("{\"loggedIn\":true}\n{\"loggedIn\":false}\n"),
       .answer = true},
      {.what = "more keys",
       .output = ran("{\"account\":\"a@b\",\"loggedIn\":true,\"x\":[1]}"),
       .answer = true},
      {.what = "string", .output = ran("{\"loggedIn\":\"true\"}\n"), .answer = std::nullopt},
      {.what = "string then valid",
       .output = ran("{\"loggedIn\":\"true\"}\n{\"loggedIn\":false}"),
       .answer = false},
      {.what = "twice",
       .output = ran("{\"loggedIn\":true,\"loggedIn\":true}\n"),
       .answer = std::nullopt},
      {.what = "missing", .output = ran("{\"account\":\"a\"}\n"), .answer = std::nullopt},
      {.what = "pretty", .output = ran("{\n  \"loggedIn\": true\n}\n"), .answer = std::nullopt},
      {.what = "crlf", .output = ran("{\"loggedIn\":false}\r\n"), .answer = false},
      {.what = "trailing text", .output = ran("{\"loggedIn\":true} ok\n"), .answer = std::nullopt},
      {.what = "exactly 65536 bytes",
       .output = ran(padded + std::string(65536 - padded.size(), ' ') + "\n"),
       .answer = true},
      {.what = "65537 bytes",
       .output = ran(padded + std::string(65537 - padded.size(), ' ') + "\n"),
       .answer = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(account::status_answer(c.output), c.answer);
  }
}

// A CLI that answers from a fixed output and remembers how it was asked.
class FakeCli final : public Cli {
 public:
  std::expected<Output, std::error_code> run(const std::vector<std::string>& args,
                                             cli::Duration within) const override {
    this->args = args;
    this->within = within;
    return Output{"{\"loggedIn\":true}\n", "", 0, false};
  }
  std::expected<Child, std::error_code> spawn(const std::vector<std::string>&) const override {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  mutable std::vector<std::string> args;
  mutable cli::Duration within{};
};

TEST(SignInState, AsksOnceWithinTenSeconds) {
  const FakeCli cli;
  EXPECT_EQ(auth_status(cli), true);
  EXPECT_EQ(cli.args, (std::vector<std::string>{"auth", "status", "--json"}));
  EXPECT_EQ(cli.within, std::chrono::seconds(10));
}

TEST(SignInState, AgainstTheSimulatedCli) {
  SimHome home;
  auto log = std::make_shared<MemoryLog>();
  const auto cli = home.cli(log);
  EXPECT_EQ(auth_status_within(*cli, 5s), true);
  home.scenario({{"signed_in", false}});
  EXPECT_EQ(auth_status_within(*cli, 5s), false);
  home.scenario({{"commands", {{"auth status --json", {{"exit", 1}}}}}});
  EXPECT_EQ(auth_status_within(*cli, 5s), std::nullopt);
  home.scenario({{"commands", {{"auth status --json", {{"actions", {{{"hang", true}}}}}}}}});
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(auth_status_within(*cli, 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_TRUE(log->wait_line("velmora auth status --json: timed out after 0.3 s"));
  std::filesystem::remove(home.cli_path());
  EXPECT_EQ(auth_status_within(*cli, 5s), std::nullopt);
}

}  // namespace
}  // namespace velmora
