// The executable's wiring, driven as a user would through the headless shell, with the simulated
// CLI in a temporary home where the real search finds it.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "cli/cli_children.hpp"
#include "log/error_output.hpp"
#include "main/start.hpp"
#include "shell/headless.hpp"
#include "support.hpp"
#include "update_support.hpp"

namespace velmora::testing {
namespace {

using shell::HeadlessDesktop;
using shell::MenuEntry;

const MenuEntry* find_entry(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const auto& entry : entries) {
    if (entry.label == label) return &entry;
    if (const auto* inner = find_entry(entry.children, label)) return inner;
  }
  return nullptr;
}

std::vector<std::string> file_lines(const fs::path& dir) {
  std::vector<std::string> lines;
  if (!fs::exists(dir)) return lines;
  for (const auto& file : fs::directory_iterator(dir)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::string first_label(const HeadlessDesktop::Drawn& drawn) {
  return drawn.menu && !drawn.menu->empty() ? drawn.menu->front().label : std::string();
}

// One run of the app: the loop on its own thread, as the main thread of a real process.
class AppRun {
 public:
  explicit AppRun(Json scenario = Json::object()) {
    sim.scenario(scenario);
    options.env = [home = sim.home(),
                   xdg = xdg.path()](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home.string();
      if (name == "XDG_STATE_HOME") return (xdg / "state").string();
      if (name == "XDG_DATA_HOME") return (xdg / "data").string();
      if (name == "XDG_RUNTIME_DIR") return (xdg / "run").string();
      if (name == "PATH") return std::string("/usr/bin:/bin");
      return std::nullopt;
    };
    options.update = std::nullopt;
    options.tick = 200ms;
  }
  ~AppRun() {
    if (loop.joinable()) {
      desktop->exit(0);
      loop.join();
    }
    cli::end_children(0ms);
    cli::allow_children();
  }

  void start() {
    loop = std::thread([this] { code = main::run_main(desktop, options); });
  }
  // Waits until what is drawn satisfies the predicate.
  bool wait(const std::function<bool(const HeadlessDesktop::Drawn&)>& match,
            std::chrono::milliseconds limit = 10000ms) const {
    return wait_until([&] { return match(desktop->drawn()); }, limit);
  }
  bool wait_menu_label(const std::string& label) const {
    return wait([&](const auto& d) { return d.menu && find_entry(*d.menu, label); });
  }
  int finish() {
    loop.join();
    return code;
  }
  fs::path logs() const { return xdg.path() / "state" / "ai.ostrevalde.velmora.device" / "logs"; }
  // Waits until a line of the log ends with the text.
  bool wait_logged(const std::string& text, std::chrono::milliseconds limit = 10000ms) const {
    return wait_until(
        [&] {
          return std::ranges::any_of(file_lines(logs()),
                                     [&](const std::string& line) { return line.ends_with(text); });
        },
        limit);
  }

  SimHome sim;
  TempDir xdg;
  main::Options options;
  std::shared_ptr<HeadlessDesktop> desktop = std::make_shared<HeadlessDesktop>();
  std::thread loop;
  int code = -1;
};

class Wiring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
};

// The time as the test sets it: the keep-alive starts the CLI's service only in seconds 10 to 19
// of a minute, and looks for an update once a minute.
class SetClock final : public kit::Clock {
 public:
  explicit SetClock(std::uint64_t now) : now_(now) {}
  std::uint64_t now() const override { return now_; }
  void set(std::uint64_t now) { now_ = now; }

 private:
  std::atomic<std::uint64_t> now_;
};

// A release newer than the app's, served over HTTPS on 127.0.0.1 once published, and the bundle
// it replaces: the way to a relaunch.
class Release {
 public:
  Release() {
    write_file(bundle_ / "Contents/MacOS" / program, "old");
    fs::permissions(bundle_ / "Contents/MacOS" / program, fs::perms::owner_all);
  }

  update::Settings settings() const {
    update::Settings app;
    app.version = "0.1.11";
    app.endpoint = server_.url("/files/metadata.json");
    app.pubkey = key_.setting();
    app.ca_file = test::pki().ca.string();
    app.check_limit = 10s;
    app.download_limit = 10s;
    app.executable = [bundle = bundle_] {
      return std::optional(bundle / "Contents/MacOS" / program);
    };
    app.writable = [](const fs::path&) { return true; };
    return app;
  }

  void publish() const {
    const auto archive = test::tar_gz(test::bundle_entries("Velmora Device.app", program, "new"));
    test::write_file(www_ / "app.tar.gz", archive);
    const std::string url = server_.url("/files/app.tar.gz");
    const std::string signature =
        test::base64(test::sign(key_, archive, "timestamp:1\tversion:" + version));
    const std::string platform = R"({"url":")" + url + R"(","signature":")" + signature + R"("})";
    write_file(www_ / "metadata.json", R"({"version":")" + version +
                                           R"(","notes":"n","pub_date":"2025-05-01T00:00:00Z",)" +
                                           R"("platforms":{"linux-x86_64":)" + platform +
                                           R"(,"linux-aarch64":)" + platform + "}}");
  }

 private:
  static constexpr const char* program = "velmora-device";
  inline static const std::string version = "0.1.12";
  TempDir dir_;
  fs::path www_ = dir_.path() / "www";
  fs::path bundle_ = dir_.path() / "apps" / "Velmora Device.app";
  test::HttpsServer server_{www_};
  test::TestKey key_ = test::TestKey::make();
};

TEST_F(Wiring, FirstMenuShowsTheDeviceAndSoundReachesTheCli) {
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Device ready"));
  const auto drawn = run.desktop->drawn();
  EXPECT_EQ(drawn.tray_id, "main");
  EXPECT_EQ(drawn.tooltip, "Velmora");
  EXPECT_EQ(drawn.icon_width, 36);
  EXPECT_EQ(drawn.icon_rgba.size(), 36u * 36u * 4u);
  const auto* sound = find_entry(*drawn.menu, "Sound");
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->kind, MenuEntry::Kind::Check);
  EXPECT_TRUE(sound->checked);

  ASSERT_TRUE(run.desktop->click(*sound->id));
  // The simulator prints the new status; the menu follows it.
  ASSERT_TRUE(run.wait([](const auto& d) {
    const auto* entry = d.menu ? find_entry(*d.menu, "Sound") : nullptr;
    return entry && !entry->checked;
  }));
  bool muted = false;
  for (const auto& record : run.sim.records("stdin")) {
    muted = muted || record["line"] == R"({"muted":true})";
  }
  EXPECT_TRUE(muted);
}

TEST_F(Wiring, QuitAndTheSessionsEndEndWithZeroAndLeaveNoChild) {
  // The session's end (a signal, the bus gone) ends the app as Quit does.
  const std::vector<std::pair<const char*, std::function<bool(HeadlessDesktop&)>>> ways = {
      {"quit", [](HeadlessDesktop& desktop) { return desktop.click("quit"); }},
      {"session", [](HeadlessDesktop& desktop) { return desktop.request_end(); }},
  };
  for (const auto& [way, end] : ways) {
    SCOPED_TRACE(way);
    AppRun run;
    run.start();
    ASSERT_TRUE(run.wait_menu_label("Device ready"));
    std::vector<pid_t> started;
    for (const auto& record : run.sim.records("start")) {
      started.push_back(record["pid"].get<pid_t>());
    }
    ASSERT_FALSE(started.empty());
    ASSERT_TRUE(end(*run.desktop));
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(cli::live_children(), 0u);
    for (pid_t pid : started) EXPECT_TRUE(reap_adopted(pid, 2000ms)) << pid;
    // Nothing is drawn after the exit: later posts fail.
    EXPECT_FALSE(run.desktop->post([] {}));
  }
}

// The CLI starts its service the way daemons start, from the watch and from "start --if-down":
// the service is the CLI's (the maker's desktop app shares it), and neither Quit nor the relaunch
// after an update ends it.
TEST_F(Wiring, TheClisServiceOutlivesQuitAndRelaunch) {
  for (const bool relaunch : {false, true}) {
    SCOPED_TRACE(relaunch ? "relaunch" : "quit");
    const Release release;
    // A watch that fails at once: after its second failure the keep-alive starts the service.
    AppRun run(Json{{"commands",
                     {{"hardware watch --json", {{"actions", {{{"service", 60}}, {{"exit", 2}}}}}},
                      {"start --if-down", {{"before", {{{"service", 60}}}}}}}}});
    // Second 5 of a minute, the watch's failures, then second 10: the service is started.
    auto clock = std::make_shared<SetClock>(600005);
    run.options.clock = clock;
    if (relaunch) run.options.update = release.settings();
    run.start();
    // The command that started each service.
    auto services = [&] {
      std::map<pid_t, std::string> commands;
      for (const auto& record : run.sim.records("start")) {
        commands[record["pid"].get<pid_t>()] = record["command"].get<std::string>();
      }
      std::multimap<std::string, pid_t> started;
      for (const auto& record : run.sim.records("service")) {
        started.emplace(commands[record["pid"].get<pid_t>()], record["service"].get<pid_t>());
      }
      return started;
    };
    ASSERT_TRUE(wait_until([&] { return services().count("hardware watch --json") >= 2; }, 10s));
    clock->set(600010);
    ASSERT_TRUE(wait_until([&] { return services().count("start --if-down") >= 1; }, 10s));
    if (relaunch) {
      // Found at the next look, a minute on; installed, then the app executes itself anew.
      release.publish();
      clock->set(600075);
    } else {
      ASSERT_TRUE(run.desktop->click("quit"));
    }
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.desktop->drawn().restarted, relaunch);
    EXPECT_EQ(cli::live_children(), 0u);
    for (const auto& [command, service] : services()) {
      EXPECT_TRUE(process_runs(service)) << command << " " << service;
      kill_adopted(service);
    }
  }
}

// The core's first effects (the CLI's checks, the watch) wait until the tray item has its place
// on the desktop, at most the set time; the app's end does not wait for the place.
TEST_F(Wiring, FirstEffectsWaitForTheTrayItemsPlace) {
  {
    AppRun run;
    run.options.tray_place_wait = 60s;
    run.desktop->hold_tray_place();
    run.start();
    ASSERT_TRUE(run.wait([](const auto& d) { return d.has_tray; }));
    // Until the place is known, no CLI has run.
    EXPECT_TRUE(run.sim.records("start").empty());
    ASSERT_TRUE(run.desktop->place_tray());
    EXPECT_TRUE(run.wait_menu_label("Device ready"));
    EXPECT_FALSE(run.sim.records("start").empty());
  }
  {
    SCOPED_TRACE("a tray host that never answers");
    AppRun run;
    run.options.tray_place_wait = 50ms;
    run.desktop->hold_tray_place();
    run.start();
    EXPECT_TRUE(run.wait_menu_label("Device ready"));
  }
  {
    SCOPED_TRACE("the end before the place");
    AppRun run;
    run.options.tray_place_wait = 60s;
    run.desktop->hold_tray_place();
    run.start();
    ASSERT_TRUE(run.wait([](const auto& d) { return d.has_tray; }));
    const auto asked = std::chrono::steady_clock::now();
    run.desktop->exit(0);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  }
}

TEST_F(Wiring, ALoopEndedWithoutQuitStillEndsTheWatchBeforeRunMainReturns) {
  // However the loop ends, run_main returns only once the worker, its runner and the watch's
  // reader have ended, and with them the watch child.
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Device ready"));
  std::vector<pid_t> watches;
  for (const auto& record : run.sim.records("start")) {
    if (record.value("command", "") != "hardware watch --json") continue;
    watches.push_back(record["pid"].get<pid_t>());
  }
  ASSERT_EQ(watches.size(), 1u);
  run.desktop->exit(0);
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(process_state(watches[0]), 0);
}

TEST_F(Wiring, QuitKillsAChildThatIgnoresItsClosedInput) {
  // A watch that never reads its input does not end when the input closes.
  AppRun run(Json{{"commands", {{"hardware watch --json", {{"read_stdin", false}}}}}});
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Device ready"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.desktop->click("quit"));
  EXPECT_EQ(run.finish(), 0);
  EXPECT_GE(seconds_since(start), 2.5);
  EXPECT_LT(seconds_since(start), 8.0);
  EXPECT_EQ(cli::live_children(), 0u);
}

TEST_F(Wiring, QuitEndsTheChildrenOffTheLoopAndDrawsNothingAfter) {
  // A watch that never reads keeps its input open: ending it takes the whole grace.
  AppRun run(Json{{"commands", {{"hardware watch --json", {{"read_stdin", false}}}}}});
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Device ready"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.desktop->click("quit"));
  // Off the screen at once, not after the children's grace.
  EXPECT_TRUE(run.wait([](const auto& d) { return d.withdrawn; }, 500ms));
  EXPECT_FALSE(run.desktop->drawn().exit_code);
  // The core still hears the user while the children end, but what it draws is not shown.
  ASSERT_TRUE(run.desktop->click("sound_off"));
  // The loop goes on answering while the children are ended; the longest it took to run a task
  // is what a user would wait for a menu. Ending them on the loop would block it for the whole
  // grace (3 s); the bound leaves room for a loaded machine's scheduling.
  auto slowest = 0.0;
  int answered = 0;
  while (seconds_since(start) < 2.0) {
    const auto asked = std::chrono::steady_clock::now();
    if (!run.desktop->call([] {})) break;
    slowest = std::max(slowest, seconds_since(asked));
    ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(answered, 10);
  EXPECT_LT(slowest, 0.5);
  EXPECT_EQ(run.finish(), 0);
  EXPECT_GE(seconds_since(start), 2.5);
  EXPECT_LT(seconds_since(start), 6.0);
  const auto drawn = run.desktop->drawn();
  const auto* sound = find_entry(*drawn.menu, "Sound");
  ASSERT_NE(sound, nullptr);
  EXPECT_TRUE(sound->checked);
  EXPECT_EQ(cli::live_children(), 0u);
}

TEST_F(Wiring, ASecondStartLeavesTheFirstAloneAndEndsWithZero) {
  AppRun first;
  first.start();
  ASSERT_TRUE(first.wait_menu_label("Device ready"));
  AppRun second;
  second.options.env = first.options.env;
  ::testing::internal::CaptureStderr();
  second.start();
  const int code = second.finish();
  // Standard error is written on a thread of its own.
  EXPECT_TRUE(log::standard_error().flush(60s, 60s));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_NE(said.find("Velmora Device is already running."), std::string::npos) << said;
  EXPECT_FALSE(second.desktop->drawn().has_tray);
  EXPECT_TRUE(second.sim.records("start").empty());
  // The first goes on as before.
  const auto drawn = first.desktop->drawn();
  const auto* sound = find_entry(*drawn.menu, "Sound");
  ASSERT_NE(sound, nullptr);
  ASSERT_TRUE(first.desktop->click(*sound->id));
  EXPECT_TRUE(first.wait([](const auto& d) {
    const auto* entry = d.menu ? find_entry(*d.menu, "Sound") : nullptr;
    return entry && !entry->checked;
  }));
}

TEST_F(Wiring, AFloodIsFollowedToItsLastStatusWithNothingDropped) {
  constexpr int lines = 5000;
  AppRun run(Json{{"commands",
                   {{"hardware watch --json",
                     {{"before", Json::array({Json{{"flood", {{"count", lines}}}}})}}}}}});
  run.start();
  const std::string last_status = "flood " + std::to_string(lines);
  ASSERT_TRUE(run.wait([&](const auto& d) { return first_label(d) == last_status; }, 60000ms));
  // Every report reached the core, in order: each changed the menu, and the core logs each menu
  // (a menu may also change for another reason, with the same report).
  int last = 0;
  for (const auto& line : file_lines(run.logs())) {
    const auto at = line.find(" menu: flood ");
    if (at == std::string::npos) continue;
    const int number = std::stoi(line.substr(at + 13));
    if (number == last) continue;
    ASSERT_EQ(number, last + 1) << line;
    last = number;
  }
  EXPECT_EQ(last, lines);
  // The main thread is never handed more than the newest menu and a few other tasks.
  EXPECT_LE(run.desktop->drawn().most_queued, 4u);
}

TEST_F(Wiring, AnOpenerThatCannotStartIsLoggedWithTheErrorsText) {
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Quit"));
  // No desktop entry of the maker's app exists here, so the opener cannot start.
  ASSERT_TRUE(run.desktop->click("open_velmora"));
  EXPECT_TRUE(run.wait_logged(" desktop app: could not open: No such file or directory"));
}

TEST_F(Wiring, PageCommandsAndTheCloseHook) {
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Quit"));
  // Whatever the core shows first, "view" answers exactly the last view drawn.
  const auto answer = run.desktop->command("view", Json::object());
  ASSERT_TRUE(answer && *answer);
  const auto drawn = run.desktop->drawn();
  // As the core wrote it, the same text both ways.
  const std::string last = drawn.emitted.empty() ? "null" : drawn.emitted.back().second;
  EXPECT_EQ((*answer)->text(), last);

  for (const auto& [args, ok] : std::vector<std::pair<Json, bool>>{
           {Json{{"action", "later"}}, true},
           {Json{{"action", "Retry"}}, false},
           {Json::object(), false},
           {Json{{"action", 1}}, false},
       }) {
    const auto acted = run.desktop->command("act", args);
    ASSERT_TRUE(acted);
    EXPECT_EQ(acted->has_value(), ok) << args;
    if (ok) {
      EXPECT_EQ((*acted)->text(), "null");
    }
  }
  const auto unknown = run.desktop->command("open", Json::object());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  // The page's close request hides the window; the core answers with a view of none.
  const int hides = run.desktop->drawn().hides;
  const auto closed = run.desktop->command("shell:close", Json::object());
  ASSERT_TRUE(closed && *closed);
  EXPECT_TRUE(run.wait([&](const auto& d) { return d.hides > hides && !d.window_visible; }));
}

TEST_F(Wiring, OnlyAShowTheUserAskedForInTheTrayComesToTheFront) {
  // Signed out and never asked: the app offers the sign-in on its own at start.
  AppRun run(Json{{"signed_in", false}});
  run.start();
  ASSERT_TRUE(run.wait([](const auto& d) { return d.shows >= 1; }));
  EXPECT_EQ(run.desktop->drawn().show_origins.front(), shell::Origin::App);
  ASSERT_TRUE(run.desktop->close_window());
  ASSERT_TRUE(run.wait([](const auto& d) { return !d.window_visible; }));
  ASSERT_TRUE(run.desktop->click("sign_in"));
  ASSERT_TRUE(run.wait([](const auto& d) { return d.shows >= 2; }));
  const auto drawn = run.desktop->drawn();
  ASSERT_EQ(drawn.show_origins.size(), 2u);
  EXPECT_EQ(drawn.show_origins.back(), shell::Origin::User);
}

TEST_F(Wiring, AboutShowsTheCredits) {
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Device ready"));
  ASSERT_TRUE(run.desktop->click("about"));
  ASSERT_TRUE(run.wait([](const auto& d) { return !d.about.empty(); }));
  const auto credits = run.desktop->drawn().about.front();
  ASSERT_TRUE(credits);
  EXPECT_NE(credits->find("Device 1.8.0"), std::string::npos) << *credits;
}

TEST_F(Wiring, AnEventSentDuringStartUpIsHandledAfterTheFirstEffects) {
  // "Quit" is clicked as the tray appears, before the worker runs: had it been handled first,
  // the exit would have come before the first menu was drawn.
  AppRun run;
  run.desktop->click_during_tray_creation("quit");
  run.start();
  EXPECT_EQ(run.finish(), 0);
  const auto drawn = run.desktop->drawn();
  EXPECT_GE(drawn.menus_set, 1);
  ASSERT_TRUE(drawn.menu);
  EXPECT_TRUE(find_entry(*drawn.menu, "Quit"));
}

TEST_F(Wiring, FailedMenuKeepsThePreviousOneAndLogsOneLine) {
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Device ready"));
  const auto before = run.desktop->drawn();
  run.desktop->fail("set_tray_menu", "menu refused");
  ASSERT_TRUE(run.desktop->click(*find_entry(*before.menu, "Sound")->id));
  EXPECT_TRUE(run.wait_logged(" menu or window: menu refused"));
  EXPECT_EQ(run.desktop->drawn().menu, before.menu);
}

TEST_F(Wiring, WhatTheShellTellsIsLoggedUnderTheWordsOfItsSource) {
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Quit"));
  struct Row {
    shell::Source source;
    std::string text;
    std::string line;  // how the log's line ends
  };
  const Row rows[] = {
      {shell::Source::Tray, "tray icon not shown: no session bus",
       " menu or window: tray icon not shown: no session bus"},
      {shell::Source::Drawing, "a menu text was cut to 120 characters",
       " menu or window: a menu text was cut to 120 characters"},
      {shell::Source::Window, "the window program ended: signal 9 (Killed)",
       "Z window: the window program ended: signal 9 (Killed)"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(run.desktop->notice(row.text, row.source));
    EXPECT_TRUE(run.wait_logged(row.line)) << row.line;
  }
}

// What a watch that floods its standard error and its statuses leaves in the log after Quit: for
// each area, the lines written and those told as left out.
struct Tally {
  std::uint64_t written = 0;
  std::uint64_t told = 0;
};

std::map<std::string, Tally> tally_areas(const std::vector<std::string>& lines) {
  std::map<std::string, Tally> out;
  for (const auto& line : lines) {
    const std::string text = line.substr(21);
    const auto colon = text.find(": ");
    if (colon == std::string::npos) continue;
    Tally& area = out[text.substr(0, colon)];
    const std::string rest = text.substr(colon + 2);
    const auto space = rest.find(' ');
    const std::string words = space == std::string::npos ? "" : rest.substr(space);
    if (words == " lines were left out" || words == " line was left out") {
      area.told += std::stoull(rest.substr(0, space));
    } else if (!rest.starts_with("these lines reached ")) {
      ++area.written;
    }
  }
  return out;
}

TEST_F(Wiring, QuitTellsWhatTheLogLeftOutOfEachFlood) {
  constexpr std::uint64_t errors = 200000;
  constexpr std::uint64_t statuses = 50000;
  AppRun run(Json{
      {"commands",
       {{"hardware watch --json",
         {{"before",
           Json::array(
               {Json{{"repeat", {{"line", "sound: ON"}, {"count", errors}, {"stream", "err"}}}},
                Json{{"flood", {{"count", statuses}}}}})}}}}}});
  run.start();
  const std::string last_status = "flood " + std::to_string(statuses);
  ASSERT_TRUE(run.wait([&](const auto& d) { return first_label(d) == last_status; }, 120000ms));
  ASSERT_TRUE(run.desktop->click("quit"));
  EXPECT_EQ(run.finish(), 0);
  const auto areas = tally_areas(file_lines(run.logs()));
  // Every one of the watch's error lines and one line of its end at most; every menu of the
  // flood and the few before and after it. Counts once left untold at Quit are told now.
  const Tally watch = areas.at("velmora hardware watch --json");
  EXPECT_GT(watch.told, 0u);
  EXPECT_GE(watch.written + watch.told, errors);
  EXPECT_LE(watch.written + watch.told, errors + 1);
  const Tally menu = areas.at("menu");
  EXPECT_GT(menu.told, 0u);
  EXPECT_GE(menu.written + menu.told, statuses);
  EXPECT_LE(menu.written + menu.told, statuses + 5);
}

TEST_F(Wiring, AProblemTextThatCannotBeShownWritesOneNoteAndLeavesTheWindowsArea) {
  // Statuses with a problem of 200 characters holding a control character, each another: every
  // menu is drawn with the same change.
  std::string problem = "Dial stopped\u0001 ";
  problem.resize(190, 'p');
  AppRun run(
      Json{{"commands",
            {{"hardware watch --json",
              {{"before",
                Json::array({Json{{"flood", {{"count", 600}, {"rate", 200}, {"prefix", problem}}}},
                             Json{{"status", {{"attached", true}, {"problem", "done"}}}}})}}}}}});
  run.start();
  ASSERT_TRUE(run.wait([&](const auto& d) { return first_label(d) == "done"; }, 60000ms));
  EXPECT_GE(run.desktop->drawn().menus_set, 100);
  ASSERT_TRUE(
      run.desktop->notice("the window program ended: signal 9 (Killed)", shell::Source::Window));
  ASSERT_TRUE(run.wait_logged("Z window: the window program ended: signal 9 (Killed)"));
  int notes = 0;
  for (const auto& line : file_lines(run.logs())) {
    notes += line.find(" menu or window: a menu text had ") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(notes, 1);
  EXPECT_LE(notes, 2);
}

TEST_F(Wiring, TrayPressesOnlyCountGoingDown) {
  AppRun run;
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Quit"));
  // Menu ids are matched exactly; near misses do nothing.
  for (const char* id : {"Quit", "quit ", "", "qui"}) ASSERT_TRUE(run.desktop->click(id));
  ASSERT_TRUE(run.desktop->press_tray(shell::TrayEvent::Released));
  ASSERT_TRUE(run.desktop->press_tray(shell::TrayEvent::Pressed));
  // A later click is handled after them and still drawn: none of them began the app's end,
  // which stops the drawing.
  ASSERT_TRUE(run.wait_menu_label("Sound"));
  ASSERT_TRUE(run.desktop->click(*find_entry(*run.desktop->drawn().menu, "Sound")->id));
  ASSERT_TRUE(run.wait([](const auto& d) {
    const auto* entry = d.menu ? find_entry(*d.menu, "Sound") : nullptr;
    return entry && !entry->checked;
  }));
  EXPECT_FALSE(run.desktop->drawn().exit_code);
}

TEST_F(Wiring, RelativeXdgFoldersAreIgnored) {
  AppRun run;
  run.options.env = [home = run.sim.home()](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    if (name == "XDG_STATE_HOME") return std::string("relative/state");
    if (name == "XDG_DATA_HOME") return std::string("relative/data");
    return std::nullopt;
  };
  run.start();
  ASSERT_TRUE(run.wait_menu_label("Device ready"));
  EXPECT_FALSE(
      file_lines(run.sim.home() / ".local" / "state" / "ai.ostrevalde.velmora.device" / "logs")
          .empty());
}

TEST_F(Wiring, ShellThatCannotBuildEndsWithOne) {
  AppRun run;
  run.desktop->fail("build", "cannot open display");
  run.start();
  EXPECT_EQ(run.finish(), 1);
  EXPECT_FALSE(run.desktop->drawn().has_tray);
}

TEST_F(Wiring, TrayThatCannotBeBuiltFailsTheSetup) {
  AppRun run;
  run.desktop->fail("create_tray", "no tray");
  run.start();
  EXPECT_EQ(run.finish(), 1);
}

}  // namespace
}  // namespace velmora::testing
