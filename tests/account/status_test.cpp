// The sign-in state: the strict reading of "auth status --json" and its time limit.

#include <gtest/gtest.h>

#include "workflows/account.hpp"
#include "support.hpp"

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
      {"true", ran("{\"loggedIn\":true}\n"), true},
      {"false", ran("{\"loggedIn\":false}\n"), false},
      {"exit 1", ran("{\"loggedIn\":true}\n", 1), std::nullopt},
      {"signal", ran("{\"loggedIn\":true}\n", std::nullopt), std::nullopt},
      {"timed out", ran("{\"loggedIn\":true}\n", 0, true), std::nullopt},
      {"empty", ran(""), std::nullopt},
      {"no json", ran("signed in\n"), std::nullopt},
      {"text first", ran("checking…\n{\"loggedIn\":false}\n"), false},
      {"first wins", ran("{\"loggedIn\":true}\n{\"loggedIn\":false}\n"), true},
      {"more keys", ran("{\"account\":\"a@b\",\"loggedIn\":true,\"x\":[1]}"), true},
      {"string", ran("{\"loggedIn\":\"true\"}\n"), std::nullopt},
      {"string then valid", ran("{\"loggedIn\":\"true\"}\n{\"loggedIn\":false}"), false},
      {"twice", ran("{\"loggedIn\":true,\"loggedIn\":true}\n"), std::nullopt},
      {"missing", ran("{\"account\":\"a\"}\n"), std::nullopt},
      {"pretty", ran("{\n  \"loggedIn\": true\n}\n"), std::nullopt},
      {"crlf", ran("{\"loggedIn\":false}\r\n"), false},
      {"trailing text", ran("{\"loggedIn\":true} ok\n"), std::nullopt},
      {"exactly 65536 bytes",
       ran(padded + std::string(65536 - padded.size(), ' ') + "\n"), true},
      {"65537 bytes", ran(padded + std::string(65537 - padded.size(), ' ') + "\n"), std::nullopt},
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
