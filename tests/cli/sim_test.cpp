// The simulated CLI answers every command of the contract in the forms the app reads.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support.hpp"
#include "tool_run.hpp"

using namespace velmora::cli;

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

  // Every line of a child's output, until it ends.
  static std::vector<std::string> all_lines(Child& child) {
    std::vector<std::string> result;
    for (;;) {
      auto line = child.lines.recv_for(10s);
      if (!line) {
        EXPECT_EQ(line.error(), kit::RecvError::Closed);
        return result;
      }
      result.push_back(std::move(*line));
    }
  }

  SimHome sim_;
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
};

// A grandchild the simulator left behind, killed and reaped however the test ends.
struct Adopted {
  pid_t pid = -1;
  ~Adopted() {
    if (pid > 0) kill_adopted(pid);
  }
};

TEST_F(Simulator, LogsExportWritesARealZipAndAnswersWithItsPath) {
  const Output output =
      run({"logs", "export", "--json"}, {{"export_dir", (sim_.home() / "x").string()}});
  EXPECT_EQ(output.code, 0);
  const Json answer = Json::parse(lines(output.stdout_text).back());
  const std::string path = answer["path"];
  // velmora-logs-YYYYMMDD-HHMM.zip, in the folder asked for.
  std::string name = std::filesystem::path(path).filename().string();
  std::ranges::replace_if(
      name, [](char c) { return c >= '0' && c <= '9'; }, '0');
  EXPECT_EQ(name, "velmora-logs-00000000-0000.zip") << path;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), sim_.home() / "x");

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
  EXPECT_EQ(Json::parse(
                run({"auth", "status", "--json"}, {{"signed_in", false}}).stdout_text)["loggedIn"],
            false);
  const Output started = run({"start", "--if-down"}, {{"service", "down"}});
  EXPECT_EQ(started.code, 0);
  EXPECT_EQ(lines(started.stdout_text).back(), "velmora service started");
  EXPECT_EQ(log_->lines().back(), "velmora start --if-down: exit 0");
}

TEST_F(Simulator, SignInLines) {
  const Output output = run({"login", "--json"},
                            {{"login", {{"status", "error"}, {"code", "denied"}, {"delay", 0}}}});
  const auto got = lines(output.stdout_text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Json::parse(got[0])["type"], "authorize_url");
  EXPECT_TRUE(Json::parse(got[0])["url"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(Json::parse(got[1])["type"], "waiting");
  EXPECT_EQ(Json::parse(got[2]),
            (Json{{"type", "result"}, {"status", "error"}, {"code", "denied"}}));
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

TEST_F(Simulator, HelpPrintsItsCommandTable) {
  const Output help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"--version", "start --if-down", "auth status --json", "login --json",
                              "logs export --json", "hardware watch --json", "--help"}) {
    EXPECT_NE(help.stdout_text.find("  " + std::string(command) + " "), std::string::npos)
        << command;
  }
}

// Started by its bare name through PATH, as a shell does, it finds the scenario beside the
// link it was found as, not only beside the real executable.
TEST_F(Simulator, FindsTheScenarioBesideTheLinkFoundThroughPath) {
  sim_.scenario({{"version", "7.7.7"}});
  const auto answer =
      tool_run::run({"/bin/sh", "-c", "cd / && velmora --version"}, "",
                    std::vector<std::string>{"PATH=" + sim_.bin().string() + ":/usr/bin:/bin"});
  EXPECT_EQ(answer.code, 0) << answer.err;
  EXPECT_EQ(answer.out, "7.7.7\n");
}

// Whatever is wrong with a scenario, every command fails with exit 70 and a message that
// names the file and the key, before doing anything; never an uncaught exception.
TEST_F(Simulator, RefusesABadScenarioNamingTheKey) {
  const fs::path file = sim_.home() / "scenario.json";
  const std::pair<std::string, std::string> texts[] = {
      {"[1]", "not a JSON object: " + file.string()},
      {"{\"version\":", "not a JSON object: " + file.string()},
      {R"({"versoin":"1.0"})", R"(unknown key "versoin")"},
      {R"({"version":1})", R"("version" must be a string)"},
      {R"({"login":{"dealy":1}})", R"(unknown key login."dealy")"},
      {R"({"commands":{"--version":{"actoins":[]}}})",
       R"(unknown key commands."--version"."actoins")"},
      {R"({"commands":{"--version":[]}})", R"(commands."--version" must be an object)"},
      {R"({"commands":{"--version":{"actions":[{"outt":"x"}]}}})",
       R"(unknown action commands."--version".actions[0]."outt")"},
      {R"({"commands":{"*":{"after":[{"out":"a"},{"times":2,"do":[{"slep":1}]}]}}})",
       R"(unknown action commands."*".after[1].do[0]."slep")"},
      {R"({"commands":{"--version":{"before":[["out","x"]]}}})",
       R"(commands."--version".before[0] must be an object (an action))"},
      {R"({"commands":{"--version":{"actions":[{"out":1}]}}})",
       R"(commands."--version".actions[0]."out" must be a string)"},
      {R"({"commands":{"--version":{"actions":[{"times":2}]}}})",
       R"("times" and "do" go together)"},
      {R"({"commands":{"--version":{"actions":[{"flood":{"count":3,"prefx":"p"}}]}}})",
       R"(unknown key commands."--version".actions[0].flood."prefx")"},
      {R"({"commands":{"--version":{"actions":[{"flood":{"rate":5}}]}}})",
       R"(commands."--version".actions[0].flood needs "count" or "seconds")"},
      {R"({"commands":{"--version":{"actions":[{"flood":{"count":-1}}]}}})",
       R"(actions[0].flood."count" must be a whole number >= 0)"},
      {R"({"commands":{"--version":{"actions":[{"holder":{"seconds":1,"new_sesion":true}}]}}})",
       R"(unknown key commands."--version".actions[0].holder."new_sesion")"},
      {R"({"commands":{"--version":{"actions":[{"sleeper":{"ignore_term":true}}]}}})",
       R"(commands."--version".actions[0].sleeper needs "seconds")"},
      {R"({"commands":{"--version":{"actions":[{"holder":"30"}]}}})",
       R"(actions[0]."holder" must be a number or an object)"},
      {R"({"commands":{"--version":{"actions":[{"service":{"seconds":30}}]}}})",
       R"(actions[0]."service" must be a number)"},
  };
  std::vector<std::pair<std::string, std::string>> cases;  // scenario path, expected reason
  for (const auto& [text, reason] : texts) cases.emplace_back(file.string(), reason);
  cases.emplace_back(sim_.bin().string(),
                     "cannot read " + sim_.bin().string() + ": not a regular file");
  const std::string missing = (sim_.home() / "missing.json").string();
  cases.emplace_back(missing, "cannot read " + missing + ": No such file or directory");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [path, reason] = cases[i];
    if (i < std::size(texts)) write_file(file, texts[i].first);
    const auto answer = tool_run::run({sim_path().string(), "--version"}, "",
                                      std::vector<std::string>{"VELMORA_SIM_SCENARIO=" + path});
    EXPECT_EQ(answer.code, 70) << reason;
    EXPECT_TRUE(answer.err.starts_with("velmora-sim: bad scenario: ")) << answer.err;
    EXPECT_NE(answer.err.find(reason), std::string::npos) << answer.err;
    EXPECT_EQ(answer.out, "") << reason;
  }
}

// Each flood line is the status as the status action prints it, its "problem" numbered from 1;
// the flood records its last line and leaves that problem in the status.
TEST_F(Simulator, FloodPrintsNumberedStatusLinesAtItsPace) {
  struct Case {
    const char* name;
    Json flood;
    std::string prefix;
    std::size_t min_lines, max_lines;
    double min_seconds;  // from the start to the exit
  };
  const std::vector<Case> cases = {
      {.name = "as fast as read",
       .flood = {{"count", 5000}},
       .prefix = "flood",
       .min_lines = 5000,
       .max_lines = 5000,
       .min_seconds = 0},
      {.name = "own prefix",
       .flood = {{"count", 3}, {"prefix", "Dial \"hot\""}},
       .prefix = "Dial \"hot\"",
       .min_lines = 3,
       .max_lines = 3,
       .min_seconds = 0},
      {.name = "count before seconds",
       .flood = {{"count", 10}, {"seconds", 30}},
       .prefix = "flood",
       .min_lines = 10,
       .max_lines = 10,
       .min_seconds = 0},
      {.name = "paced",
       .flood = {{"count", 40}, {"rate", 100}},
       .prefix = "flood",
       .min_lines = 40,
       .max_lines = 40,
       .min_seconds = 0.39},
      {.name = "paced until seconds",
       .flood = {{"seconds", 0.3}, {"rate", 2000}},
       .prefix = "flood",
       .min_lines = 1,
       .max_lines = 601,
       .min_seconds = 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHome home;
    home.scenario(
        {{"status", {{"fw", "2.0"}, {"problem", "old"}}},
         {"commands",
          {{"hardware watch --json",
            {{"actions", {{{"status", true}}, {{"flood", c.flood}}, {{"status", true}}}}}}}}});
    const auto start = std::chrono::steady_clock::now();
    auto child = home.cli(log_)->spawn({"hardware", "watch", "--json"});
    ASSERT_TRUE(child);
    const auto got = all_lines(*child);
    EXPECT_EQ(child->exit_code(), 0);
    const double took = seconds_since(start);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, c.min_seconds + 5);

    ASSERT_GE(got.size(), c.min_lines + 2);
    ASSERT_LE(got.size(), c.max_lines + 2);
    const std::size_t flooded = got.size() - 2;
    auto expected = nlohmann::ordered_json::parse(got.front());
    for (std::size_t i = 1; i <= flooded; ++i) {
      expected["problem"] = c.prefix + " " + std::to_string(i);
      ASSERT_EQ(got[i], expected.dump()) << i;
    }
    EXPECT_EQ(got.back(), got[flooded]);
    const auto records = home.records("flood");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["lines"], flooded);
    EXPECT_EQ(records[0]["last"], got[flooded]);
  }
}

// The helpers a hostile CLI leaves behind: a holder keeps the child's output, a sleeper lets go
// of its streams; either may ignore SIGTERM or leave the child's group and session.
TEST_F(Simulator, HelpersLeftBehindIgnoreTermOrLeaveTheSessionAsAsked) {
  struct Case {
    const char* kind;
    Json helper;
    bool survives_term;
    bool own_session;
  };
  const std::vector<Case> cases = {
      {.kind = "holder", .helper = 30, .survives_term = false, .own_session = false},
      {.kind = "holder",
       .helper = {{"seconds", 30}, {"ignore_term", true}},
       .survives_term = true,
       .own_session = false},
      {.kind = "sleeper",
       .helper = {{"seconds", 30}, {"new_session", true}},
       .survives_term = false,
       .own_session = true},
      {.kind = "sleeper",
       .helper = {{"seconds", 30}, {"ignore_term", true}, {"new_session", true}},
       .survives_term = true,
       .own_session = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.helper.dump());
    SimHome home;
    home.scenario({{"commands",
                    {{"hardware watch --json",
                      {{"actions", {{{"status", true}}, {{c.kind, c.helper}}, {{"exit", 2}}}}}}}}});
    auto child = home.cli(log_)->spawn({"hardware", "watch", "--json"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->lines.recv_for(5s));
    ASSERT_TRUE(wait_until([&] { return !home.records(c.kind).empty(); }));
    const auto helpers = home.records(c.kind);
    ASSERT_EQ(helpers.size(), 1u);
    const Adopted helper{helpers[0][c.kind].get<pid_t>()};
    const pid_t child_pid = home.records("start").at(0)["pid"];
    const bool holder = std::string(c.kind) == "holder";
    const std::string out =
        fs::read_symlink("/proc/" + std::to_string(helper.pid) + "/fd/1").string();
    EXPECT_EQ(out.starts_with("pipe:"), holder) << out;
    // A holder keeps standard error too: the end comes a second after the exit.
    EXPECT_EQ(child->exit_code(), 2);
    if (!holder) {
      EXPECT_EQ(child->lines.recv_for(5s).error(), kit::RecvError::Closed);
    }

    EXPECT_EQ(::getpgid(helper.pid), c.own_session ? helper.pid : child_pid);
    EXPECT_EQ(::getsid(helper.pid), c.own_session ? helper.pid : ::getsid(0));
    // A SIGTERM that is not ignored has begun ending it before SIGSTOP comes, so that one can
    // stop only a survivor.
    ::kill(helper.pid, SIGTERM);
    ::kill(helper.pid, SIGSTOP);
    char state = 0;
    ASSERT_TRUE(wait_until([&] {
      state = process_state(helper.pid);
      return state == 'T' || state == 'Z' || state == 0;
    }));
    EXPECT_EQ(state == 'T', c.survives_term) << state;
  }
}

// The CLI's own service, started from the watch or from "start --if-down" the way daemons start:
// in a session it does not lead, in the root folder, with nothing but the null device, and no
// child of the command, which ends as it would have without it.
TEST_F(Simulator, AServiceStartsTheWayDaemonsStart) {
  const std::vector<std::vector<std::string>> commands = {{"hardware", "watch", "--json"},
                                                          {"start", "--if-down"}};
  for (const auto& args : commands) {
    std::string command;
    for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
    SCOPED_TRACE(command);
    SimHome home;
    home.scenario({{"commands", {{command, {{"before", {{{"service", 30}}}}}}}}});
    auto child = home.cli(log_)->spawn(args);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->closer().close());
    // Its pipes reach their end with the command's own: the service holds none of them.
    all_lines(*child);
    EXPECT_EQ(child->exit_code(), 0);
    const auto services = home.records("service");
    ASSERT_EQ(services.size(), 1u);
    const Adopted service{services[0]["service"].get<pid_t>()};
    const pid_t started_by = home.records("start").at(0)["pid"];
    EXPECT_EQ(services[0]["pid"], started_by);
    const std::string proc = "/proc/" + std::to_string(service.pid);

    // Asleep once it has gone from its set-up into its wait; under load that takes a while.
    EXPECT_EQ(wait_state(service.pid, 'S'), 'S');
    // Gone from the command's group and session, and leading neither: its go-between led them.
    const pid_t session = ::getsid(service.pid);
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(session, service.pid);
    EXPECT_EQ(::getpgid(service.pid), session);
    EXPECT_NE(::getpgid(service.pid), started_by);
    // The go-between was reaped, so the service came to this process, the tests' reaper.
    std::ifstream stat(proc + "/stat");
    std::string stat_text((std::istreambuf_iterator<char>(stat)), {});
    const auto fields = stat_text.substr(stat_text.rfind(')') + 2);
    EXPECT_EQ(std::stoi(fields.substr(2)), ::getpid()) << stat_text;
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), fs::path("/"));
    std::vector<std::string> fds;
    for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
      fds.push_back(fd.path().filename().string() + " " + fs::read_symlink(fd.path()).string());
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    // It ends on SIGTERM, whatever the command did with that signal.
    ::kill(service.pid, SIGTERM);
    EXPECT_TRUE(reap_adopted(service.pid, 2000ms));
  }
}

}  // namespace
}  // namespace velmora::testing
