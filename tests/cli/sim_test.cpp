// The simulated CLI answers every command of the contract in the forms the app reads.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <regex>

#include "support.hpp"

namespace velmora::testing {
namespace {

class Simulator : public ::testing::Test {
 protected:
  Output run(const std::vector<std::string>& args, const Json& scenario = Json::object()) {
    sim_.scenario(scenario);
    auto output = sim_.cli(log_)->run(args, 10s);
    EXPECT_TRUE(output);
    return output ? *output : Output{};
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      result.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return result;
  }

  SimHome sim_;
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
};

TEST_F(Simulator, LogsExportWritesARealZipAndAnswersWithItsPath) {
  const Output output = run({"logs", "export", "--json"}, {{"export_dir", (sim_.home() / "x").string()}});
  EXPECT_EQ(output.code, 0);
  const Json answer = Json::parse(lines(output.stdout_text).back());
  const std::string path = answer["path"];
  EXPECT_TRUE(std::regex_match(path, std::regex(".*/x/velmora-logs-[0-9]{8}-[0-9]{4}\\.zip")));

  archive* zip = archive_read_new();
  archive_read_support_format_zip(zip);
  ASSERT_EQ(archive_read_open_filename(zip, path.c_str(), 10240), ARCHIVE_OK);
  std::vector<std::string> names;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(zip, &entry) == ARCHIVE_OK) {
    names.emplace_back(archive_entry_pathname(entry));
    std::string contents(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    EXPECT_EQ(archive_read_data(zip, contents.data(), contents.size()),
              static_cast<la_ssize_t>(contents.size()));
    if (names.back() == "device.json") {
      EXPECT_TRUE(Json::parse(contents)["attached"]);
    }
  }
  archive_read_free(zip);
  EXPECT_EQ(names, (std::vector<std::string>{"cli.log", "service.log", "device.json"}));
}

TEST_F(Simulator, SignInStateAndServiceStart) {
  EXPECT_EQ(Json::parse(run({"auth", "status", "--json"}).stdout_text)["loggedIn"], true);
  EXPECT_EQ(Json::parse(run({"auth", "status", "--json"}, {{"signed_in", false}}).stdout_text)["loggedIn"],
            false);
  const Output started = run({"start", "--if-down"}, {{"service", "down"}});
  EXPECT_EQ(started.code, 0);
  EXPECT_EQ(lines(started.stdout_text).back(), "velmora service started");
  EXPECT_EQ(log_->lines().back(), "velmora start --if-down: exit 0");
}

TEST_F(Simulator, SignInLines) {
  const Output output =
      run({"login", "--json"}, {{"login", {{"status", "error"}, {"code", "denied"}, {"delay", 0}}}});
  const auto got = lines(output.stdout_text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Json::parse(got[0])["type"], "authorize_url");
  EXPECT_TRUE(Json::parse(got[0])["url"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(Json::parse(got[1])["type"], "waiting");
  EXPECT_EQ(Json::parse(got[2]), (Json{{"type", "result"}, {"status", "error"}, {"code", "denied"}}));
}

TEST_F(Simulator, SelectRequestsAndUnknownCommands) {
  sim_.scenario({{"commands",
                  {{"hardware watch --json",
                    {{"before", {{{"select", {{"app", "iterm"}, {"tty", "/dev/ttys004"}}}}}}}}}}});
  auto child = sim_.cli(log_)->spawn({"hardware", "watch", "--json"});
  ASSERT_TRUE(child);
  EXPECT_EQ(Json::parse(*child->lines.recv_for(5s)),
            (Json{{"select", {{"app", "iterm"}, {"tty", "/dev/ttys004"}}}}));
  EXPECT_TRUE(Json::parse(*child->lines.recv_for(5s)).contains("attached"));
  child->closer().close();
  EXPECT_EQ(child->exit_code(), 0);

  const Output unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(log_->lines().back(), "velmora frobnicate: exit 2: Run 'velmora --help' for usage.");
}

}  // namespace
}  // namespace velmora::testing
