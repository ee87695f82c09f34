// The window program's rules without a process or a timer: each case is a sequence of what
// happened, each with the actions expected of it, in order, written as the adapter would read
// them ("spawn 1", "write 1 show at 42", "arm 1 ready 10000 ms", "log: …").

#include "shell/window_supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "kit/names.hpp"
#include "kit/overloaded.hpp"

namespace velmora::shell {
namespace {

namespace protocol = link::protocol;
using Supervisor = WindowSupervisor;
using Timer = Supervisor::Timer;
using RunId = Supervisor::RunId;
using namespace std::chrono_literals;

// The program path each case's supervisor gets unless the case gives its own; it comes back in the
// refusal and start-failure texts.
const std::string program = "/opt/velmora/velmora-window";

// Spells each timer as the expected lists do, e.g. Timer::OutputEnd as "output end" in "arm 1
// output end 200 ms".
constexpr kit::Names<Timer, 6> timer_names = {{{Timer::Ready, "ready"},
                                               {Timer::Taking, "taking"},
                                               {Timer::OutputEnd, "output end"},
                                               {Timer::Kill, "kill"},
                                               {Timer::HideProbe, "hide probe"},
                                               {Timer::KeepHidden, "keep hidden"}}};
// Checked at compile time against KeepHidden, the last timer in the table.
static_assert(kit::covers(timer_names, Timer::KeepHidden));

std::string timer_name(Timer timer) { return std::string(kit::name_of(timer_names, timer)); }

std::string at(std::optional<std::uint32_t> time) {
  // show(42) reads "show at 42", while a show sent without a user's time, as after a mend, reads
  // just "show".
  return time ? " at " + std::to_string(*time) : "";
}

// A line to the window program by what it says.
std::string message(const std::string& line) {
  // A line that does not decode is described as "unreadable" with its text, so a bad write shows
  // up in the mismatch instead of ending the test.
  const auto decoded = protocol::decode_to_window(line);
  if (!decoded) return "unreadable " + line;
  return std::visit(
      kit::Overloaded{
          [](const protocol::Hello& hello) {
            // With the supervisor built as in play, this reads "hello 3 skip taskbar", the hello
            // constant below, so the cases expect protocol::version to print as 3.
            return "hello " + std::to_string(hello.version) +
                   (hello.skip_taskbar ? " skip taskbar" : "");
          },
          [](const protocol::Show& show) { return "show" + at(show.time); },
          [](const protocol::Hide&) { return std::string("hide"); },
          [](const protocol::Focus& focus) { return "focus" + at(focus.time); },
          [](const protocol::Event& event) {
            return "event " + event.name + " " + event.payload.text();
          },
          [](const protocol::Answer& answer) {
            // An answer shows its JSON text, or "error" with the error's text when it carries an
            // error instead of a value.
            return "answer " + std::to_string(answer.id) + " " +
                   (answer.value ? answer.value->text() : "error " + answer.value.error());
          },
      },
      *decoded);
}

// Actions tied to no run, such as the keep hidden timer, print without a number: "arm keep hidden
// 60000 ms".
std::string run_name(RunId run) {
  return run == Supervisor::no_run ? "" : std::to_string(run) + " ";
}

// Each Action alternative needs its lambda in this Overloaded set, or std::visit does not compile;
// these strings are the words every expected list in the cases is written in.
std::string describe(const Supervisor::Action& action) {
  return std::visit(
      kit::Overloaded{
          [](const Supervisor::Spawn& spawn) {
            // A spawn that carries the refused build's file reads "spawn 2 unless still file-a".
            return "spawn " + std::to_string(spawn.run) +
                   (spawn.refused_file ? " unless still " + *spawn.refused_file : "");
          },
          [](const Supervisor::Write& write) {
            return "write " + run_name(write.run) + message(write.line);
          },
          [](const Supervisor::CloseChannel& close) {
            return "close " + std::to_string(close.run);
          },
          [](const Supervisor::KillGroup& kill) { return "kill " + std::to_string(kill.run); },
          [](const Supervisor::Reap& reap) {
            // In these cases the plain form follows the supervisor's own "kill n", and the group
            // form follows a run that ended without one.
            return "reap " + std::to_string(reap.run) +
                   (reap.kill_group_first ? " after killing its group" : "");
          },
          [](const Supervisor::Forget& forget) { return "forget " + std::to_string(forget.run); },
          [](const Supervisor::Arm& arm) {
            return "arm " + run_name(arm.run) + timer_name(arm.timer) + " " +
                   std::to_string(arm.after.count()) + " ms";
          },
          [](const Supervisor::Drop& drop) {
            return "drop " + run_name(drop.run) + timer_name(drop.timer);
          },
          [](const Supervisor::Log& log) { return "log: " + log.text; },
          [](const Supervisor::Fail& fail) { return "fail: " + fail.text; },
          [](const Supervisor::Command& command) {
            // E.g. "command 1 #7 view {}": the run, the page's id, the name and the args as JSON
            // text.
            return "command " + std::to_string(command.run) + " #" + std::to_string(command.id) +
                   " " + command.name + " " + command.args.text();
          },
          [](const Supervisor::Close&) { return std::string("close window"); },
      },
      action);
}

// What happened, at a time in milliseconds after the case's start.
using Happening = std::function<Supervisor::Actions(Supervisor&)>;

// Times are offsets from a default-constructed Time, so moment(15000) is 15 s after moment(0); a
// step's ms mean something only against the other steps of its case.
Supervisor::Time moment(long long ms) { return Supervisor::Time{} + std::chrono::milliseconds(ms); }

// Each helper captures its arguments by value and, when played, calls one Supervisor method and
// returns the actions it asks for.
Happening show(std::optional<std::uint32_t> time = std::nullopt) {
  return [=](Supervisor& s) { return s.show(time); };
}
Happening hide() {
  return [](Supervisor& s) { return s.hide(); };
}
Happening focus(std::uint32_t time) {
  return [=](Supervisor& s) { return s.focus(time); };
}
Happening emit(std::string name, std::string payload) {
  // JsonText::of is dereferenced without a check, so a payload written in a case must be JSON
  // text.
  return [=](Supervisor& s) { return s.emit(name, *kit::JsonText::of(payload)); };
}
Happening withdraw(std::chrono::milliseconds grace) {
  return [=](Supervisor& s) { return s.withdraw(grace); };
}
// The file the start found; the refusal cases compare it with the refused build's file, and every
// other case uses "file-a".
Happening started(RunId run, std::string file = "file-a") {
  return [=](Supervisor& s) { return s.started(run, file); };
}
Happening not_started(RunId run, std::optional<std::string> error) {
  // An error text is a start that failed; the refusal case uses no error for a start not made
  // because the refused file is still there.
  return [=](Supervisor& s) { return s.not_started(run, error); };
}
// A write taken in: waiting, what the channel still holds; unread, that and what the pipe holds.
Happening written(RunId run, long long ms = 0, std::size_t unread = 0, std::size_t waiting = 0) {
  return [=](Supervisor& s) {
    // The fields go in declaration order, now, waiting, unread, though the helper takes unread
    // before waiting.
    return s.written(run, {.now = moment(ms), .waiting = waiting, .unread = unread});
  };
}
Happening answered(RunId run, std::uint64_t id, std::string value) {
  return [=](Supervisor& s) { return s.answered(run, id, *kit::JsonText::of(value)); };
}
Happening line(RunId run, std::string text) {
  return [=](Supervisor& s) { return s.line(run, text); };
}
// Encodes the Ready line a run sends; a version other than protocol::version, such as 999, makes
// the supervisor refuse the run as another build.
Happening ready(RunId run, int version = protocol::version) {
  return line(run, protocol::encode(protocol::Ready{version}));
}
Happening output_ended(RunId run, std::string why) {
  return [=](Supervisor& s) { return s.output_ended(run, why); };
}
Happening ended(RunId run) {
  return [=](Supervisor& s) { return s.ended(run); };
}
// status is a wait status as built by exited and signalled below; ms places the end in time for
// the count of ends and mends within a minute.
Happening reaped(RunId run, std::optional<int> status, long long ms = 0) {
  return [=](Supervisor& s) { return s.reaped(run, status, moment(ms)); };
}
// Bytes of the run's standard error, as read.
Happening errors(RunId run, std::string bytes) {
  return [=](Supervisor& s) { return s.errors(run, bytes); };
}
Happening errors_ended(RunId run) {
  return [=](Supervisor& s) { return s.errors_ended(run); };
}
// A timer's end; unread and ended, what the adapter saw of the run.
Happening timer(RunId run, Timer which, long long ms = 0, std::size_t unread = 0,
                bool ended = false) {
  return [=](Supervisor& s) {
    // For Taking, unread is the bytes not yet taken; for HideProbe, any unread means the run
    // stopped taking; for OutputEnd, ended true means the adapter already sees the process's end,
    // so nothing is killed.
    return s.timer_ended(run, which, {.now = moment(ms), .unread = unread, .ended = ended});
  };
}

// A wait status as the sys/wait.h macros read it on Linux: the exit code sits in bits 8 to 15, so
// exited(3) is 768, and a signal number alone in the low bits reads as death by that signal, so
// signalled(SIGKILL) is 9.
int exited(int code) { return code << 8; }
int signalled(int number) { return number; }

// One happening and the exact actions, in order, it must return.
struct Step {
  Happening what;
  std::vector<std::string> then;
};
struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string program = velmora::shell::program;
};

// A fresh supervisor per case, so no state carries over between cases; each step's actions must
// match in content and order, and a mismatch names its step counted from 1.
void play(const Case& c) {
  SCOPED_TRACE(c.name);
  Supervisor supervisor(c.program, protocol::Hello{protocol::version, true});
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    std::vector<std::string> got;
    // Described in the order returned; order is part of what is checked.
    for (const auto& action : c.steps[i].what(supervisor)) got.push_back(describe(action));
    EXPECT_EQ(got, c.steps[i].then) << "step " << i + 1;
  }
}

const std::string hello = "write 1 hello 3 skip taskbar";
// How a SIGKILL wait status reads in the supervisor's log lines.
const std::string killed_text = "signal 9 (Killed)";

// A run started for a show of the user's, ready and shown.
std::vector<Step> shown_run() {
  // Base of most cases: run 1 is started by show(42), its hello is written at start, the show only
  // after ready, and the 500 ms taking watch is armed once that show is taken in.
  return {{show(42), {"spawn 1"}},
          {started(1), {"arm 1 ready 10000 ms", hello}},
          {ready(1), {"drop 1 ready", "write 1 show at 42"}},
          {written(1), {"arm 1 taking 500 ms"}}};
}

// Takes the first list by value, so extending shown_run or another shared list never changes it.
std::vector<Step> with(std::vector<Step> first, const std::vector<Step>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Before ready, only the newest event of each name, the newest focus and the newest show are held;
// after ready they go out one per taken write, events first, then focus, then show.
TEST(WindowSupervisor, StartsAtTheFirstShowAndHoldsTheNewestOfEachKindUntilReady) {
  const std::vector<Case> cases = {
      {"the first show starts a run and sends its hello at once",
       {{show(42), {"spawn 1"}},
        {started(1), {"arm 1 ready 10000 ms", hello}},
        // The hello is not watched for being taken.
        {written(1), {}},
        {emit("view", R"({"screen":"install"})"), {}},
        {emit("view", R"({"screen":"sign_in"})"), {}},
        {emit("other", "1"), {}},
        {focus(43), {}},
        {hide(), {"arm keep hidden 60000 ms"}},
        {show(44), {"drop keep hidden"}},
        // Ready: the newest of each kind, one line at a time as each is taken in.
        {ready(1), {"drop 1 ready", "write 1 event view {\"screen\":\"sign_in\"}"}},
        {written(1), {"arm 1 taking 500 ms", "write 1 event other 1"}},
        {written(1), {"write 1 focus at 43"}},
        {written(1), {"write 1 show at 44"}},
        {written(1), {}},
        // From now on, at once.
        {emit("view", "null"), {"write 1 event view null"}},
        {written(1), {}}}},
      {"a show and a focus while shown go straight to the run",
       with(shown_run(), {{show(50), {"write 1 show at 50"}},
                          {written(1), {}},
                          {focus(51), {"write 1 focus at 51"}}})},
      {"the page's command is answered, and its close reported",
       with(shown_run(), {{line(1, R"({"type":"command","id":7,"name":"view","args":{}})"),
                           {"command 1 #7 view {}"}},
                          {answered(1, 7, R"({"screen":"install"})"),
                           {"write 1 answer 7 {\"screen\":\"install\"}"}},
                          {written(1), {}},
                          {line(1, R"({"type":"close"})"), {"close window"}},
                          // A second ready is nothing new.
                          {ready(1), {}}})},
      {"nothing runs, nothing is sent", {{hide(), {}}, {focus(1), {}}, {emit("view", "null"), {}}}},
  };
  for (const auto& c : cases) play(c);
}

TEST(WindowSupervisor, AHiddenWindowKeepsItsRunAMinuteThenAsksItToEnd) {
  const std::vector<Step> hidden =
      with(shown_run(), {{hide(), {"write 1 hide", "arm keep hidden 60000 ms"}}, {written(1), {}}});
  // The run after the minute: its taking watch dropped, its channel closed to ask it to end, and a
  // 10 s kill armed.
  const std::vector<Step> asked = with(
      hidden, {{timer(0, Timer::KeepHidden), {"drop 1 taking", "close 1", "arm 1 kill 10000 ms"}}});
  // A run that ends by itself after the ask is logged only when its status is a crash; the 10 s
  // kill is logged with its reason even if the app's end comes later; the app's end before that
  // kill swaps the 10 s timer for the app's grace.
  const std::vector<Case> cases = {
      {"shown again within the minute: the same run",
       with(hidden, {{show(60), {"drop keep hidden", "write 1 show at 60"}}})},
      {"ends by itself when asked: nothing to log",
       with(asked, {{ended(1), {"reap 1 after killing its group"}},
                    {reaped(1, exited(0)), {"forget 1"}},
                    {show(61), {"spawn 2"}}})},
      {"ends badly when asked: its own end is logged, and nothing is mended",
       with(asked,
            {{ended(1), {"reap 1 after killing its group"}},
             {reaped(1, signalled(SIGSEGV)),
              {"log: the window program ended: signal 11 (Segmentation fault)", "forget 1"}}})},
      {"does not end within 10 s: killed, and that is said",
       with(asked,
            {{timer(1, Timer::Kill), {"kill 1"}},
             {ended(1), {"reap 1"}},
             {reaped(1, signalled(SIGKILL)),
              {"log: the window program did not end within 10 s of being asked to: it is ended",
               "forget 1"}}})},
      {"killed for not ending within 10 s, then the app ends: that reason is still said",
       with(asked,
            {{timer(1, Timer::Kill), {"kill 1"}},
             {withdraw(1000ms), {}},
             {ended(1), {"reap 1"}},
             {reaped(1, signalled(SIGKILL)),
              {"log: the window program did not end within 10 s of being asked to: it is ended",
               "forget 1"}}})},
      {"asked, then the app ends: killed at the app's grace, as it should",
       with(asked, {{withdraw(1000ms), {"drop 1 kill", "arm 1 kill 1000 ms"}},
                    {timer(1, Timer::Kill), {"kill 1"}},
                    {ended(1), {"reap 1"}},
                    {reaped(1, signalled(SIGKILL)), {"forget 1"}}})},
      {"asked, then the app ends, and it crashes: its own end, once",
       with(asked, {{withdraw(1000ms), {"drop 1 kill", "arm 1 kill 1000 ms"}},
                    {ended(1), {"reap 1 after killing its group"}},
                    {reaped(1, signalled(SIGABRT)),
                     {"log: the window program ended: signal 6 (Aborted)", "forget 1"}}})},
      {"a show while the asked run still ends starts another",
       with(asked, {{show(62), {"spawn 2"}},
                    {started(2), {"arm 2 ready 10000 ms", "write 2 hello 3 skip taskbar"}},
                    {ended(1), {"reap 1 after killing its group"}},
                    // Not the one that shows: its crash is logged but mends nothing.
                    {reaped(1, signalled(SIGKILL)),
                     {"log: the window program ended: " + killed_text, "forget 1"}}})},
  };
  for (const auto& c : cases) play(c);
}

// A run killed for a reason of the app's is logged once with that reason, then mended by a new run
// shown without a user's time.
TEST(WindowSupervisor, ARunInTroubleIsEndedOnceWithTheAppsReasonAndMendedWithoutFocus) {
  // The end of a run the app killed, its line, and the mend that follows while the window shows.
  const auto mended = [](const std::string& reason) {
    // Each such case ends alike: reaped at 1000 ms, logged, forgotten and replaced by run 2, whose
    // ready gets a plain "show".
    return std::vector<Step>{
        {ended(1), {"reap 1"}},
        {reaped(1, signalled(SIGKILL), 1000),
         {"log: the window program " + reason, "forget 1", "spawn 2"}},
        {started(2), {"arm 2 ready 10000 ms", "write 2 hello 3 skip taskbar"}},
        // Back with the same screen, without the user's time: it takes the focus from no one.
        {ready(2), {"drop 2 ready", "write 2 show"}}};
  };
  // Stuck: 100 bytes unread at 0 ms fell to 60 by 5000 ms, so the 10 s without progress count from
  // 5000 and the kill comes at 15000, not 14999; reading nothing: with 4 << 20 bytes (4 MiB)
  // unread and waiting the run is let be, and a little more of each kills it at once; output end:
  // a run whose end is not seen 200 ms later is killed.
  const std::vector<Case> cases = {
      {"crashed: its own end, then mended",
       with(shown_run(),
            {{output_ended(1, "end of input"), {"arm 1 output end 200 ms"}},
             {ended(1), {"reap 1 after killing its group"}},
             {reaped(1, signalled(SIGKILL), 1000),
              {"log: the window program ended: " + killed_text, "forget 1", "spawn 2"}},
             {started(2), {"arm 2 ready 10000 ms", "write 2 hello 3 skip taskbar"}},
             {ready(2), {"drop 2 ready", "write 2 show"}}})},
      {"its output ended and it still runs: ended as broken",
       with(with(shown_run(), {{output_ended(1, "end of input"), {"arm 1 output end 200 ms"}},
                               {timer(1, Timer::OutputEnd, 200, 0, false),
                                {"drop 1 taking", "kill 1", "close 1"}}}),
            mended("closed its output: it is ended"))},
      {"its output ended with a line too long: ended as broken",
       with(with(shown_run(), {{output_ended(1, "a line longer than 8388608 bytes"),
                                {"arm 1 output end 200 ms"}},
                               {timer(1, Timer::OutputEnd, 200, 0, false),
                                {"drop 1 taking", "kill 1", "close 1"}}}),
            mended(
                "said what the app cannot take (a line longer than 8388608 bytes): it is ended"))},
      {"its output ended and its end shows: its own end follows",
       with(shown_run(),
            {{output_ended(1, "end of input"), {"arm 1 output end 200 ms"}},
             {timer(1, Timer::OutputEnd, 200, 0, true), {}},
             {ended(1), {"reap 1 after killing its group"}},
             {reaped(1, exited(0), 300),
              {"log: the window program ended: exit status 0", "forget 1", "spawn 2"}}})},
      {"stuck: taking nothing for 10 s while something waits",
       with(with({{show(42), {"spawn 1"}},
                  {started(1), {"arm 1 ready 10000 ms", hello}},
                  {ready(1), {"drop 1 ready", "write 1 show at 42"}}},
                 {// 100 bytes unread at the first look, 40 of them taken by 5 s, then nothing.
                  {written(1, 0, 100), {"arm 1 taking 500 ms"}},
                  {timer(1, Timer::Taking, 500, 100), {"arm 1 taking 500 ms"}},
                  {timer(1, Timer::Taking, 5000, 60), {"arm 1 taking 500 ms"}},
                  {timer(1, Timer::Taking, 14999, 60), {"arm 1 taking 500 ms"}},
                  {timer(1, Timer::Taking, 15000, 60), {"kill 1", "close 1"}},
                  // One end a run: nothing more is heard of it.
                  {line(1, R"({"type":"close"})"), {}},
                  {output_ended(1, "end of input"), {}},
                  {written(1), {}}}),
            mended("is stuck: it took nothing of what it was sent for 10 s: it is ended"))},
      {"reading nothing: 4 MiB wait for it",
       with(with(shown_run(), {{emit("view", "null"), {"write 1 event view null"}},
                               {written(1, 10, 4 << 20, 4 << 20), {}},
                               {emit("view", "null"), {"write 1 event view null"}},
                               {written(1, 20, (4 << 20) + 20, (4 << 20) + 1),
                                {"drop 1 taking", "kill 1", "close 1"}},
                               {emit("view", "null"), {}}}),
            mended("reads nothing: it is ended"))},
      {"taking everything ends the watch until the next write",
       with(shown_run(), {{timer(1, Timer::Taking, 500, 0), {}},
                          {emit("view", "null"), {"write 1 event view null"}},
                          {written(1, 600, 10), {"arm 1 taking 500 ms"}}})},
  };
  for (const auto& c : cases) play(c);
}

TEST(WindowSupervisor, ThreeMendsAMinuteThenTheNextShowAndEveryEndCounted) {
  // Run n crashes at the time given while it shows; the next is started at once.
  const auto crash = [](RunId n, long long ms, std::vector<std::string> after) {
    // Each crash is logged and its run forgotten before whatever follows.
    std::vector<std::string> then = {"log: the window program ended: " + killed_text,
                                     "forget " + std::to_string(n)};
    then.insert(then.end(), after.begin(), after.end());
    return std::vector<Step>{{ended(n), {"reap " + std::to_string(n) + " after killing its group"}},
                             {reaped(n, signalled(SIGKILL), ms), then}};
  };
  const auto starts = [](RunId n) {
    const std::string id = std::to_string(n);
    return std::vector<Step>{
        {started(n), {"arm " + id + " ready 10000 ms", "write " + id + " hello 3 skip taskbar"}}};
  };
  // Mends at 1000, 2000 and 3000 ms start runs 2 to 4.
  std::vector<Step> steps = shown_run();
  steps = with(steps, crash(1, 1000, {"spawn 2"}));
  steps = with(steps, starts(2));
  steps = with(steps, crash(2, 2000, {"spawn 3"}));
  steps = with(steps, starts(3));
  steps = with(steps, crash(3, 3000, {"spawn 4"}));
  steps = with(steps, starts(4));
  // The end at 4000 ms finds three mends already within the minute, so none is started; the log
  // counts ends, here 4.
  steps = with(steps, crash(4, 4000,
                            {"log: the window program ended 4 times within a minute: it is "
                             "started again at the next show"}));
  // The user's show starts a run whatever the mend count.
  steps = with(steps, {{show(70), {"spawn 5"}}});
  steps = with(steps, starts(5));
  // The fifth end within a minute, and still no mend.
  steps = with(steps, crash(5, 5000,
                            {"log: the window program ended 5 times within a minute: it is "
                             "started again at the next show"}));
  // A minute after the first mend, one more is due.
  steps = with(steps, {{show(71), {"spawn 6"}}});
  steps = with(steps, starts(6));
  // At 61000 ms the mend at 1000 is exactly a minute old and no longer counts, leaving those at
  // 2000 and 3000, so a third is allowed and run 7 starts.
  steps = with(steps, crash(6, 61000, {"spawn 7"}));
  play({"the fourth end within a minute waits for the next show", steps});
}

TEST(WindowSupervisor, OneThatIsNotReadyInTimeIsEndedAndStartedAtTheNextShow) {
  // A run that speaks before its ready is logged once and its later lines dropped; 10 s without
  // ready kill it and close its channel.
  const std::vector<Step> late = {
      {show(42), {"spawn 1"}},
      {started(1), {"arm 1 ready 10000 ms", hello}},
      {line(1, R"({"type":"close"})"),
       {"log: the window program spoke before it said it was ready (the like is not logged "
        "again for this run)"}},
      {line(1, R"({"type":"close"})"), {}},
      {timer(1, Timer::Ready, 10000), {"kill 1", "close 1"}},
      {ended(1), {"reap 1"}}};
  // The log follows the reaped status: SIGKILL, as sent, gives the app's reason; an exit status
  // means the run ended on its own first, so its own end is logged; neither is mended.
  const std::vector<Case> cases = {
      {"killed by the app: the app's reason",
       with(late, {{reaped(1, signalled(SIGKILL), 10010),
                    {"log: the window program did not say it was ready within 10 s: it is "
                     "ended, and the next show starts it again",
                     "forget 1"}},
                   {show(43), {"spawn 2"}}})},
      {"ended on its own first: its own end",
       with(late, {{reaped(1, exited(3), 10010),
                    {"log: the window program ended: exit status 3", "forget 1"}}})},
  };
  for (const auto& c : cases) play(c);
}

TEST(WindowSupervisor, AnotherBuildIsRefusedUntilItsFileIsReplaced) {
  const std::string refusal = "the window program " + program +
                              " is of another build (protocol 999, not 3): the window cannot be "
                              "shown until the app restarts";
  // The refusal is logged with the build's protocol number, and the run is killed and its channel
  // closed; its later SIGKILL is the app's own and is not logged again.
  const std::vector<Step> refused = {
      {show(42), {"spawn 1"}},
      {started(1, "file-a"), {"arm 1 ready 10000 ms", hello}},
      {ready(1, 999), {"log: " + refusal, "drop 1 ready", "kill 1", "close 1"}},
      {ended(1), {"reap 1"}},
      // Told when refused; not a trouble to mend.
      {reaped(1, signalled(SIGKILL)), {"forget 1"}},
      {show(43), {"spawn 2 unless still file-a"}}};
  // A start not made with no error fails the show with the refusal text and keeps the refusal for
  // the next show; a start from another file, or a start failure with its own error, forgets it.
  const std::vector<Case> cases = {
      {"the same file: the show fails at once, and again",
       with(refused, {{not_started(2, std::nullopt), {"fail: " + refusal}},
                      {show(44), {"spawn 3 unless still file-a"}}})},
      {"another file: started, and the refusal forgotten",
       with(refused,
            {{started(2, "file-b"), {"arm 2 ready 10000 ms", "write 2 hello 3 skip taskbar"}},
             {ready(2), {"drop 2 ready", "write 2 show at 43"}}})},
      {"another file that cannot start: its own failure, and the refusal forgotten",
       with(refused, {{not_started(2, "cannot start " + program + ": Permission denied"),
                       {"fail: cannot start " + program + ": Permission denied"}},
                      {show(44), {"spawn 3"}}})},
  };
  for (const auto& c : cases) play(c);
}

TEST(WindowSupervisor, WhatARunSaysIsLoggedWithinItsBounds) {
  // The decoder's own error text for the line, so the expected log follows whatever the decoder
  // says.
  const std::string unreadable = protocol::decode_to_app("not json").error();
  std::vector<Step> steps =
      with(shown_run(), {{line(1, "not json"),
                          {"log: the window program said what the app cannot read: " + unreadable +
                           " (the like is not logged again for this run)"}},
                         {line(1, "still not json"), {}}});
  // Twenty notices, each logged in full.
  for (int i = 1; i <= 20; ++i) {
    steps.push_back({line(1, R"({"type":"notice","text":"page ended )" + std::to_string(i) + "\"}"),
                     {"log: the window program says: page ended " + std::to_string(i)}});
  }
  // The twenty-first gives one line saying the rest is not logged, and after that nothing more is
  // logged.
  steps.push_back({line(1, R"({"type":"notice","text":"one more"})"),
                   {"log: the window program says more than 20 things: the rest is not logged "
                    "for this run"}});
  steps.push_back({line(1, R"({"type":"notice","text":"and more"})"), {}});
  play({"one unreadable line and twenty notices a run", steps});
}

TEST(WindowSupervisor, StartsThatCannotBeMadeFailTheShowOrAreLogged) {
  // A start asked for by the user's show that cannot be made fails the show; one for a mend is
  // only logged, and the next show tries again.
  const std::vector<Case> cases = {
      {"no program folder", {{show(1), {"fail: the window program's folder is unknown"}}}, ""},
      {"the program cannot start",
       {{show(1), {"spawn 1"}},
        {not_started(1, "cannot start " + program + ": No such file or directory"),
         {"fail: cannot start " + program + ": No such file or directory"}},
        // Answers that belong to no start asked for change nothing.
        {started(1), {}},
        {not_started(7, "late"), {}}}},
      {"a mend that cannot start is logged",
       with(shown_run(), {{ended(1), {"reap 1 after killing its group"}},
                          {reaped(1, exited(1)),
                           {"log: the window program ended: exit status 1", "forget 1", "spawn 2"}},
                          {not_started(2, "cannot start " + program + ": Permission denied"),
                           {"log: the window cannot be shown again: cannot start " + program +
                            ": Permission denied"}},
                          {show(5), {"spawn 3"}}})},
  };
  for (const auto& c : cases) play(c);
}

TEST(WindowSupervisor, TheAppsEndHidesAtOnceAndKillsAfterTheGrace) {
  // The app's end writes "hide" and arms a 100 ms hide probe; with nothing unread at the probe the
  // channel is closed and the grace armed as a kill, while 40 bytes unread mean a stopped run,
  // killed at once; no end during the app's end is mended, and a later show starts nothing.
  const std::vector<Case> cases = {
      {"a healthy run takes the hide and gets the grace",
       with(shown_run(),
            {{withdraw(1000ms), {"drop 1 taking", "write 1 hide", "arm 1 hide probe 100 ms"}},
             {written(1), {}},
             {timer(1, Timer::HideProbe, 100, 0), {"close 1", "arm 1 kill 1000 ms"}},
             {timer(1, Timer::Kill, 1100), {"kill 1"}},
             {ended(1), {"reap 1"}},
             // Ended with the app, as it should: nothing logged, nothing mended.
             {reaped(1, signalled(SIGKILL), 1100), {"forget 1"}},
             {show(50), {}}})},
      {"a stopped run is killed at once",
       with(shown_run(),
            {{withdraw(1000ms), {"drop 1 taking", "write 1 hide", "arm 1 hide probe 100 ms"}},
             {timer(1, Timer::HideProbe, 100, 40), {"kill 1", "close 1"}},
             {withdraw(1000ms), {}}})},
      {"a run not ready yet is closed and gets the grace",
       {{show(42), {"spawn 1"}},
        {started(1), {"arm 1 ready 10000 ms", hello}},
        {withdraw(500ms), {"drop 1 ready", "close 1", "arm 1 kill 500 ms"}},
        {ready(1), {}},
        {ended(1), {"reap 1 after killing its group"}},
        {reaped(1, exited(0)), {"forget 1"}}}},
      {"a run asked to end while hidden now has the grace",
       with(shown_run(),
            {{hide(), {"write 1 hide", "arm keep hidden 60000 ms"}},
             {timer(0, Timer::KeepHidden), {"drop 1 taking", "close 1", "arm 1 kill 10000 ms"}},
             {withdraw(1000ms), {"drop 1 kill", "arm 1 kill 1000 ms"}}})},
      {"a hidden window's timer goes with the app's end",
       with(shown_run(),
            {{hide(), {"write 1 hide", "arm keep hidden 60000 ms"}},
             {withdraw(1000ms),
              {"drop keep hidden", "drop 1 taking", "write 1 hide", "arm 1 hide probe 100 ms"}}})},
      {"a crash during the app's end is logged once and not mended",
       with(shown_run(),
            {{withdraw(1000ms), {"drop 1 taking", "write 1 hide", "arm 1 hide probe 100 ms"}},
             {ended(1), {"reap 1 after killing its group"}},
             {reaped(1, signalled(SIGSEGV)),
              {"log: the window program ended: signal 11 (Segmentation fault)", "forget 1"}},
             {withdraw(1000ms), {}},
             {show(50), {}}})},
      {"a kill that is not the app's during its end is logged",
       with(shown_run(),
            {{withdraw(1000ms), {"drop 1 taking", "write 1 hide", "arm 1 hide probe 100 ms"}},
             {ended(1), {"reap 1 after killing its group"}},
             {reaped(1, signalled(SIGKILL)),
              {"log: the window program ended: " + killed_text, "forget 1"}}})},
      {"a failed exit during the app's end is logged",
       {{show(42), {"spawn 1"}},
        {started(1), {"arm 1 ready 10000 ms", hello}},
        {withdraw(500ms), {"drop 1 ready", "close 1", "arm 1 kill 500 ms"}},
        {ended(1), {"reap 1 after killing its group"}},
        {reaped(1, exited(1)), {"log: the window program ended: exit status 1", "forget 1"}}}},
      {"a stopped run killed at the app's end is its end, not logged",
       with(shown_run(),
            {{withdraw(1000ms), {"drop 1 taking", "write 1 hide", "arm 1 hide probe 100 ms"}},
             {timer(1, Timer::HideProbe, 100, 40), {"kill 1", "close 1"}},
             {ended(1), {"reap 1"}},
             {reaped(1, signalled(SIGKILL)), {"forget 1"}}})},
  };
  for (const auto& c : cases) play(c);
}

// Standard error is split into lines across reads; blank lines, CR and LF are dropped, other bytes
// such as ESC stay as written, and a last line without a feed is logged when the output ends.
TEST(WindowSupervisor, WhatARunWritesOnItsStandardErrorIsLoggedByTheLineWithinItsBounds) {
  const std::string writes = "log: the window program writes: ";
  // 5000 bytes of words: cut before the word the limit falls in, as the log cuts.
  std::string words;
  for (int i = 0; i < 1000; ++i) words += "word ";
  // words is 1000 "word " (5000 bytes) and kept 409 of them (2045 bytes), so 5000 - 2045 = 2955
  // bytes are said to be left out; a 70001-byte line with no space keeps nothing and counts all of
  // it.
  std::string kept;
  for (int i = 0; i < 409; ++i) kept += "word ";
  const std::vector<Case> cases = {
      {"lines as they end, across reads; blank ones skipped; the last one without its feed",
       with(shown_run(), {{errors(1, "velmora-window: a line from the app is refused: x\n"),
                           {writes + "velmora-window: a line from the app is refused: x"}},
                          {errors(1, "CONSOLE LOG half"), {}},
                          {errors(1, " and the rest\r\n\n  \r\n\x1b[2Jcodes\n"),
                           {writes + "CONSOLE LOG half and the rest", writes + "\x1b[2Jcodes"}},
                          {errors(1, "no feed"), {}},
                          {errors_ended(1), {writes + "no feed"}},
                          // Its output ended: nothing more is taken.
                          {errors(1, "late\n"), {}},
                          {errors_ended(1), {}}})},
      {"a long line is cut, and what was left out counted, however long",
       with(shown_run(), {{errors(1, words.substr(0, 3000)), {}},
                          {errors(1, words.substr(3000) + "\nnext\n"),
                           {writes + kept + " \u2026 (2955 bytes left out)", writes + "next"}},
                          {errors(1, "x" + std::string(70000, 'y') + "\n"),
                           {writes + " \u2026 (70001 bytes left out)"}}})},
      {"read until its end after the run's end, still within the bound",
       with(with(shown_run(), {{hide(), {"write 1 hide", "arm keep hidden 60000 ms"}},
                               {timer(0, Timer::KeepHidden),
                                {"drop 1 taking", "close 1", "arm 1 kill 10000 ms"}},
                               {errors(1,
                                       "velmora-window: ending: the app's messages: end of "
                                       "input\n"),
                                {writes + "velmora-window: ending: the app's messages: end of "
                                          "input"}},
                               {ended(1), {"reap 1 after killing its group"}},
                               {reaped(1, exited(0)), {"forget 1"}}}),
            {{errors(1, "a web process's last words\n"), {writes + "a web process's last words"}},
             {errors_ended(1), {}}})},
      {"nothing of a run that is not known", {{errors(4, "line\n"), {}}, {errors_ended(4), {}}}},
  };
  for (const auto& c : cases) play(c);

  // A flood: the first 40 lines a run logged, the rest counted and told at the end of its
  // output; the next run has its own bound.
  std::vector<Step> flood = shown_run();
  // These first 40 lines fill the run's bound and are each logged.
  std::string lines;
  std::vector<std::string> logged;
  for (int i = 1; i <= 40; ++i) {
    lines += "line " + std::to_string(i) + "\n";
    logged.push_back(writes + "line " + std::to_string(i));
  }
  flood.push_back({errors(1, lines), logged});
  flood.push_back({errors(1, "line 41\n"), {}});
  for (int i = 0; i < 100; ++i) flood.push_back({errors(1, std::string(1000, '.') + "\n"), {}});
  flood.push_back({errors(1, "and a last one without its feed"), {}});
  flood.push_back({errors_ended(1),
                   {"log: the window program wrote 102 lines more on its standard error than the "
                    "log takes of a run (40): they are left out"}});
  // Run 1 exiting with status 0 while shown is an end to mend; run 2's "again" is logged, since
  // the bound holds for each run on its own.
  flood = with(flood, {{ended(1), {"reap 1 after killing its group"}},
                       {reaped(1, exited(0), 1000),
                        {"log: the window program ended: exit status 0", "forget 1", "spawn 2"}},
                       {started(2), {"arm 2 ready 10000 ms", "write 2 hello 3 skip taskbar"}},
                       {errors(2, "again\n"), {writes + "again"}}});
  play({"a flood on its standard error", flood});
}

}  // namespace
}  // namespace velmora::shell
