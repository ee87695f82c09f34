#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "fake_lists.hpp"
#include "follow/tabs_macos.hpp"
#include "support.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using platform::AppleEvent;
using platform::EventValue;
using platform::four_cc;
using platform::ScriptError;
using platform::ScriptFailure;

// Reads the calling thread's name into a zeroed buffer, so a failed call yields an empty name;
// FakeScript stores it to show which thread ran a script.
std::string this_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A script result holding a fixed flag and optional text; which of the two MacTabs reads depends
// on the handler it called.
class FakeDescriptor final : public platform::Descriptor {
 public:
  FakeDescriptor(bool flag, std::optional<std::string> text)
      : flag_(flag), text_(std::move(text)) {}
  bool boolean_value() const override { return flag_; }
  std::optional<std::string> string_value() const override { return text_; }

 private:
  bool flag_;
  std::optional<std::string> text_;
};

using Executed = std::expected<std::unique_ptr<platform::Descriptor>, ScriptFailure>;

// An answer as selected_tty gets it: text, with the flag left false.
Executed text_answer(std::optional<std::string> text) {
  return std::make_unique<FakeDescriptor>(false, std::move(text));
}
// An answer as select_tty and focus_tty get it: a flag, with no text.
Executed flag_answer(bool flag) { return std::make_unique<FakeDescriptor>(flag, std::nullopt); }
// A failure whose ScriptError carries the given error number, or none at all.
Executed error_answer(std::optional<std::int64_t> number) {
  return std::unexpected(ScriptFailure(ScriptError{number}));
}

// A scripting component that records what it is asked, on which thread.
struct FakeEngine final : platform::AppleScript {
  // One execute call: the script's source text, the Apple event it received and the name of the
  // thread it ran on.
  struct Call {
    std::string source;
    AppleEvent event;
    std::string thread;
  };

  std::unique_ptr<platform::Script> create(std::string_view source) override;

  // Guards calls, created, compile_failure and answer, which both the script thread and the test
  // thread touch; execute holds it while running answer, so an answer must not call taken.
  std::mutex mutex;
  // When false, create returns null, as a component that cannot make a script would.
  bool creatable = true;
  std::optional<ScriptFailure> compile_failure;
  // Called for each execute; it gives a true flag unless a test replaces it.
  std::function<Executed(const AppleEvent&)> answer = [](const AppleEvent&) {
    return flag_answer(true);
  };
  std::vector<Call> calls;
  // Counts every create call, including ones that return null, so each retry after a failure shows
  // up.
  int created = 0;
  // FakeScripts still living; atomic because scripts end on the script thread while tests read the
  // count.
  std::atomic<int> alive{0};

  // Copies the calls under the lock, so the test gets a stable list even while the script thread
  // appends.
  std::vector<Call> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct FakeScript final : platform::Script {
  // The constructor raises alive and the destructor lowers it, so alive counts the scripts
  // somebody still holds.
  FakeScript(FakeEngine& e, std::string s) : engine(e), source(std::move(s)) { ++engine.alive; }
  ~FakeScript() override { --engine.alive; }
  // Fails with a copy of the engine's compile_failure while one is set.
  std::expected<void, ScriptFailure> compile() override {
    std::lock_guard lock(engine.mutex);
    if (engine.compile_failure) return std::unexpected(*engine.compile_failure);
    return {};
  }
  // Records the call with the running thread's name before asking answer, so failing answers are
  // recorded too.
  Executed execute(const AppleEvent& event) override {
    std::lock_guard lock(engine.mutex);
    engine.calls.push_back({source, event, this_thread_name()});
    return engine.answer(event);
  }
  FakeEngine& engine;
  std::string source;
};

// Counts the attempt before checking creatable.
std::unique_ptr<platform::Script> FakeEngine::create(std::string_view source) {
  std::lock_guard lock(mutex);
  ++created;
  if (!creatable) return nullptr;
  return std::make_unique<FakeScript>(*this, std::string(source));
}

// A workspace whose only real answer is running_applications, looked up by bundle identifier; an
// unknown identifier gives an empty list.
struct FakeWorkspace final : platform::Workspace {
  std::optional<platform::RunningApplication> frontmost_application() override { return {}; }
  void on_activation(std::function<void(const platform::Activation&)>) override {}
  std::vector<platform::RunningApplication> running_applications(std::string_view id) override {
    const auto found = running.find(std::string(id));
    return found == running.end() ? std::vector<platform::RunningApplication>{} : found->second;
  }
  std::map<std::string, std::vector<platform::RunningApplication>> running;
};

using testing::FakeLists;

// Builds a MacTabs over the fakes; tabs is declared last, so scripting and gate_asked, which the
// gate lambda reads, exist before it.
class MacTabsTest : public ::testing::Test {
 protected:
  MacTabsTest()
      : engine(std::make_shared<FakeEngine>()),
        workspace(std::make_shared<FakeWorkspace>()),
        tabs(
            tabs_macos::source,
            [this](std::string_view id) {
              // Counts each gate question; only Ghostty's identifier is expected to reach the
              // gate.
              ++gate_asked;
              EXPECT_EQ(id, "com.mitchellh.ghostty");
              // Returns the current member, so a test changes the gate's answer by assigning to
              // scripting.
              return scripting;
            },
            workspace, tabs_macos::Jobs::start(engine)) {}

  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakeWorkspace> workspace;
  tabs_macos::Scripting scripting = tabs_macos::Scripting::Yes;
  int gate_asked = 0;
  MacTabs tabs;
};

TEST_F(MacTabsTest, SelectedTtyTurnsAnswersIntoResults) {
  // Text passes through, and empty or absent text means no tty. Error -1743 means NotAllowed and
  // 1001 means NoTty; any other number, or none, means Failed.
  const std::pair<Executed (*)(), TtyResult> cases[] = {
      {[] { return text_answer("/dev/ttys1"); }, std::optional<std::string>("/dev/ttys1")},
      // Passed on unchecked: the follower judges it.
      {[] { return text_answer("not a tty"); }, std::optional<std::string>("not a tty")},
      {[] { return text_answer(""); }, std::optional<std::string>()},
      {[] { return text_answer(std::nullopt); }, std::optional<std::string>()},
      {[] { return error_answer(-1743); }, std::unexpected(TabFailure::NotAllowed)},
      {[] { return error_answer(1001); }, std::unexpected(TabFailure::NoTty)},
      {[] { return error_answer(-1712); }, std::unexpected(TabFailure::Failed)},
      {[] { return error_answer(std::nullopt); }, std::unexpected(TabFailure::Failed)},
      {[] { return Executed(std::unexpected(ScriptFailure())); },
       std::unexpected(TabFailure::Failed)},
  };
  for (const auto& [answer, expected] : cases) {
    // Installed before each call, so that call sees its own case's answer.
    engine->answer = [answer](const AppleEvent&) { return answer(); };
    EXPECT_EQ(tabs.selected_tty(TabApp::Terminal), expected);
  }
}

TEST_F(MacTabsTest, SelectTurnsAnswersIntoResults) {
  // select_tty and focus_tty share one mapping: the flag passes through and errors map as for
  // selected_tty.
  const std::pair<Executed (*)(), SelectResult> cases[] = {
      {[] { return flag_answer(true); }, true},
      {[] { return flag_answer(false); }, false},
      {[] { return error_answer(-1743); }, std::unexpected(TabFailure::NotAllowed)},
      {[] { return error_answer(1001); }, std::unexpected(TabFailure::NoTty)},
      {[] { return error_answer(-1728); }, std::unexpected(TabFailure::Failed)},
  };
  for (const auto& [answer, expected] : cases) {
    engine->answer = [answer](const AppleEvent&) { return answer(); };
    EXPECT_EQ(tabs.select_tty(TabApp::ITerm2, "/dev/ttys2", false), expected);
    EXPECT_EQ(tabs.focus_tty(TabApp::ITerm2, "/dev/ttys2"), expected);
  }
}

TEST_F(MacTabsTest, HandlerCallsCarryNameAndArgumentsOnTheScriptThread) {
  // Branches on the handler name in the first parameter, so selected_tty gets text and the others
  // get a flag.
  engine->answer = [](const AppleEvent& event) {
    return event.params[0].value == decltype(event.params[0].value)(std::string("selected_tty"))
               ? text_answer("/dev/ttys5")
               : flag_answer(true);
  };
  tabs.selected_tty(TabApp::Terminal);
  tabs.select_tty(TabApp::ITerm2, "/dev/ttys5", true);
  tabs.focus_tty(TabApp::Terminal, "/dev/ttys6");

  using List = std::vector<EventValue>;
  // The expected event: class ascr, id psbr, three fixed fields, then the handler name under snam
  // and the argument list under ----.
  const auto event = [](const std::string& handler, const List& args) {
    return AppleEvent{four_cc("ascr"),
                      four_cc("psbr"),
                      true,
                      -1,
                      0,
                      {platform::EventParam{four_cc("snam"), handler},
                       platform::EventParam{four_cc("----"), args}}};
  };
  const auto calls = engine->taken();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].event, event("selected_tty", {}));
  // select_tty passes the tty and the in_front flag; focus_tty passes only the tty.
  EXPECT_EQ(calls[1].event, event("select_tty", {std::string("/dev/ttys5"), true}));
  EXPECT_EQ(calls[2].event, event("focus_tty", {std::string("/dev/ttys6")}));
  EXPECT_EQ(calls[0].source, tabs_macos::source(TabApp::Terminal));
  EXPECT_EQ(calls[1].source, tabs_macos::source(TabApp::ITerm2));
  // Every script ran on the thread named tabs, never on the test thread.
  for (const auto& call : calls) EXPECT_EQ(call.thread, "tabs");
}

TEST_F(MacTabsTest, EachScriptIsCompiledOnceAndFailuresAreTriedAgain) {
  // Three Terminal calls plus two iTerm2 calls with different handlers create only two scripts:
  // one per terminal, reused across handlers.
  for (int i = 0; i < 3; ++i) tabs.select_tty(TabApp::Terminal, "/dev/ttys1", false);
  tabs.select_tty(TabApp::ITerm2, "/dev/ttys1", false);
  tabs.focus_tty(TabApp::ITerm2, "/dev/ttys1");
  EXPECT_EQ(engine->created, 2);

  // A failed compile is not cached: each Ghostty call creates its script again, taking created
  // from 2 to 4.
  engine->compile_failure = ScriptFailure(ScriptError{-2741});
  EXPECT_EQ(tabs.select_tty(TabApp::Ghostty, "/dev/ttys1", true),
            std::unexpected(TabFailure::Failed));
  EXPECT_EQ(tabs.select_tty(TabApp::Ghostty, "/dev/ttys1", true),
            std::unexpected(TabFailure::Failed));
  EXPECT_EQ(engine->created, 4);
  // A compile error that happens to carry a meaningful number keeps its meaning.
  engine->compile_failure = ScriptFailure(ScriptError{-1743});
  EXPECT_EQ(tabs.focus_tty(TabApp::Ghostty, "/dev/ttys1"), std::unexpected(TabFailure::NotAllowed));

  engine->compile_failure.reset();
  // A null script from create also gives Failed and is retried, so created goes 5, 6, then 7 when
  // creation works again.
  engine->creatable = false;
  EXPECT_EQ(tabs.selected_tty(TabApp::Ghostty), std::unexpected(TabFailure::Failed));
  engine->creatable = true;
  EXPECT_EQ(tabs.select_tty(TabApp::Ghostty, "/dev/ttys1", true), true);
  EXPECT_EQ(engine->created, 7);
  // Only the three compiled scripts, one per terminal, stay alive; the failed ones were released.
  EXPECT_EQ(engine->alive, 3);
}

TEST_F(MacTabsTest, BadTtyNeverReachesAScript) {
  // Malformed ttys fail before the gate is asked and before any script runs, even for Ghostty.
  for (const char* tty : {"/dev/ttys123456", "", "/dev/tty1", "/dev/ttys1;beep"}) {
    EXPECT_EQ(tabs.select_tty(TabApp::Terminal, tty, true), std::unexpected(TabFailure::Failed));
    EXPECT_EQ(tabs.focus_tty(TabApp::Ghostty, tty), std::unexpected(TabFailure::Failed));
  }
  EXPECT_TRUE(engine->taken().empty());
  EXPECT_EQ(gate_asked, 0);
}

TEST_F(MacTabsTest, GhosttyGateRefusesUntilTheScriptingDefinitionIsSeen) {
  // Undetermined gives Failed and No gives NoScripting; neither is remembered, so the gate is
  // asked on every call, one ask plus three here.
  scripting = tabs_macos::Scripting::Undetermined;
  EXPECT_EQ(tabs.selected_tty(TabApp::Ghostty), std::unexpected(TabFailure::Failed));
  scripting = tabs_macos::Scripting::No;
  EXPECT_EQ(tabs.selected_tty(TabApp::Ghostty), std::unexpected(TabFailure::NoScripting));
  EXPECT_EQ(tabs.focus_tty(TabApp::Ghostty, "/dev/ttys1"),
            std::unexpected(TabFailure::NoScripting));
  EXPECT_EQ(tabs.select_tty(TabApp::Ghostty, "/dev/ttys1", true),
            std::unexpected(TabFailure::NoScripting));
  EXPECT_TRUE(engine->taken().empty());
  // Other terminals are not gated.
  EXPECT_EQ(tabs.select_tty(TabApp::Terminal, "/dev/ttys1", true), true);
  // The Terminal call asked nothing, so the count stays at 4.
  EXPECT_EQ(gate_asked, 4);

  scripting = tabs_macos::Scripting::Yes;
  EXPECT_EQ(tabs.select_tty(TabApp::Ghostty, "/dev/ttys1", true), true);
  // Yes is remembered: the gate goes unasked even though it would now say No, so the count stops
  // at 5.
  scripting = tabs_macos::Scripting::No;
  EXPECT_EQ(tabs.select_tty(TabApp::Ghostty, "/dev/ttys1", true), true);
  EXPECT_EQ(gate_asked, 5);
}

TEST_F(MacTabsTest, RunningAsksTheWorkspaceForTheTerminalsIdentifier) {
  // Only iTerm2's bundle identifier has a running instance.
  workspace->running["com.googlecode.iterm2"] = {platform::RunningApplication{}};
  EXPECT_TRUE(tabs.running(TabApp::ITerm2));
  EXPECT_FALSE(tabs.running(TabApp::Terminal));
  EXPECT_FALSE(tabs.running(TabApp::Ghostty));
}

TEST(ScriptThread, RunsJobsInOrderAndReleasesScriptsWhenEverySenderIsGone) {
  auto engine = std::make_shared<FakeEngine>();
  std::vector<int> order;
  {
    // Jobs::start returns a copyable handle; send queues jobs that run in order on the script
    // thread, and call runs a handler there and waits.
    auto jobs = tabs_macos::Jobs::start(engine);
    const auto copy = jobs;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(copy.send([&order, i](tabs_macos::Cache&) { order.push_back(i); }));
    }
    EXPECT_EQ(tabs_macos::call(jobs, "one", "h", {}, tabs_macos::flag), tabs_macos::Answer(true));
    EXPECT_EQ(tabs_macos::call(jobs, "two", "h", {}, tabs_macos::flag), tabs_macos::Answer(true));
    // Sources one and two each got a script, which the thread's cache keeps.
    EXPECT_EQ(engine->alive, 2);
  }
  // Once every handle is gone the thread releases its cache; the wait is needed because that
  // happens on the script thread after the scope ends.
  EXPECT_TRUE(testing::wait_until([&] { return engine->alive == 0; }));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ScriptThread, WithoutAThreadNothingIsSentAndCallsFail) {
  auto engine = std::make_shared<FakeEngine>();
  // A thread starter that refuses, as when the thread cannot be made.
  const auto refuse = [](std::string, std::move_only_function<void()>) { return false; };
  const auto jobs = tabs_macos::Jobs::start(engine, refuse);
  // With no thread, send returns false and call gives no answer instead of waiting.
  EXPECT_FALSE(jobs.send([](tabs_macos::Cache&) {}));
  EXPECT_EQ(tabs_macos::call(jobs, "x", "selected_tty", {}, tabs_macos::text), std::nullopt);

  MacTabs tabs(
      tabs_macos::source, [](std::string_view) { return tabs_macos::Scripting::Yes; },
      std::make_shared<FakeWorkspace>(), jobs);
  EXPECT_EQ(tabs.selected_tty(TabApp::Terminal), std::unexpected(TabFailure::Failed));
  EXPECT_EQ(tabs.select_tty(TabApp::Terminal, "/dev/ttys1", false),
            std::unexpected(TabFailure::Failed));
  // No script was created, since no job reached a thread.
  EXPECT_EQ(engine->created, 0);
}

TEST(ErrorNumbers, ComeFromTheErrorDictionaryOrAreGeneral) {
  // A failure with no error, or with an error but no number, counts as -2700; failure_of turns
  // that, like every number except -1743 and 1001, into Failed.
  EXPECT_EQ(tabs_macos::error_number(ScriptFailure()), -2700);
  EXPECT_EQ(tabs_macos::error_number(ScriptFailure(ScriptError{})), -2700);
  EXPECT_EQ(tabs_macos::error_number(ScriptFailure(ScriptError{-1743})), -1743);
  EXPECT_EQ(tabs_macos::error_number(ScriptFailure(ScriptError{1001})), 1001);
  EXPECT_EQ(tabs_macos::failure_of(-1743), TabFailure::NotAllowed);
  EXPECT_EQ(tabs_macos::failure_of(1001), TabFailure::NoTty);
  for (std::int64_t n : {-2700, -1728, -10000, -1712, 0, 1000, 1002}) {
    EXPECT_EQ(tabs_macos::failure_of(n), TabFailure::Failed) << n;
  }
}

TEST(DeclaresScripting, ReadsTheRunningBundlesInfoPlist) {
  FakeWorkspace workspace;
  FakeLists lists;
  const std::string id = "com.mitchellh.ghostty";
  using tabs_macos::Scripting;
  // No running instance gives Undetermined, and so does an instance without a bundle path.
  EXPECT_EQ(tabs_macos::declares_scripting(workspace, lists, id), Scripting::Undetermined);
  workspace.running[id] = {platform::RunningApplication{id, 7, std::nullopt}};
  EXPECT_EQ(tabs_macos::declares_scripting(workspace, lists, id), Scripting::Undetermined);
  workspace.running[id] = {platform::RunningApplication{id, 7, "/Apps/Ghostty.app"},
                           platform::RunningApplication{id, 8, "/Other/Ghostty.app"}};
  // With two instances only the first one's Contents/Info.plist is read; a missing file, or one
  // without OSAScriptingDefinition, gives No.
  EXPECT_EQ(tabs_macos::declares_scripting(workspace, lists, id), Scripting::No);
  EXPECT_EQ(lists.asked.back(), "/Apps/Ghostty.app/Contents/Info.plist");
  lists.files["/Apps/Ghostty.app/Contents/Info.plist"] = {{"CFBundleIdentifier", id}};
  EXPECT_EQ(tabs_macos::declares_scripting(workspace, lists, id), Scripting::No);
  lists.files["/Apps/Ghostty.app/Contents/Info.plist"]["OSAScriptingDefinition"] =
      std::string("Ghostty.sdef");
  EXPECT_EQ(tabs_macos::declares_scripting(workspace, lists, id), Scripting::Yes);
}

TEST(SystemTabs, StandInAnswersAsWithNoTerminalAndNoScripting) {
  const auto tabs = tabs::system();
  for (auto app : {TabApp::Terminal, TabApp::ITerm2, TabApp::Ghostty}) {
    EXPECT_FALSE(tabs->running(app));
  }
  EXPECT_EQ(tabs->selected_tty(TabApp::Terminal), std::unexpected(TabFailure::Failed));
  EXPECT_EQ(tabs->select_tty(TabApp::ITerm2, "/dev/ttys1", true),
            std::unexpected(TabFailure::Failed));
  // Ghostty's bundle cannot be found: undetermined, asked again next time.
  EXPECT_EQ(tabs->focus_tty(TabApp::Ghostty, "/dev/ttys1"), std::unexpected(TabFailure::Failed));
  EXPECT_EQ(tabs->focus_tty(TabApp::Ghostty, "/dev/ttys1"), std::unexpected(TabFailure::Failed));
}

}  // namespace
}  // namespace velmora
