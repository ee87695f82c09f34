// The reading of one attempt's lines, driven through a channel without a child: the order of
// log lines and reports, the URL rules, the texts, the fixed deadline and the silent cancel.

#include <gtest/gtest.h>

#include <thread>

#include "journal.hpp"
#include "workflows/account.hpp"

using namespace velmora::core;
using namespace velmora::cli;

namespace velmora::workflows::account {
namespace {

using namespace std::chrono_literals;
using testing::Journal;

// A killer slot whose Killer belongs to no process: stopping it signals nothing.
std::shared_ptr<KillerSlot> idle_slot() {
  auto slot = std::make_shared<KillerSlot>();
  slot->killer = Killer{std::make_shared<Unreaped>()};
  return slot;
}

struct Attempt {
  Journal journal;
  std::shared_ptr<KillerSlot> slot = idle_slot();
  bool killer_left_at_done = false;

  // Feeds the lines, ends the output, and reads.
  void read(const std::vector<std::string>& lines, cli::Duration within = 10s) {
    auto [sender, receiver] = kit::channel<std::string>(0);
    for (const auto& line : lines) sender.send(line);
    sender.reset();
    run(receiver, within);
  }

  void run(kit::Receiver<std::string>& receiver, cli::Duration within) {
    const LoginSink sink = [this](LoginEvent event) {
      // The sign-in thread holds the slot's lock while it reports.
      if (std::holds_alternative<LoginEvent::Done>(event.value)) {
        killer_left_at_done = slot->killer.has_value();
      }
      journal.event(event);
    };
    until_result(receiver, *slot, journal, sink, within);
  }
};

std::string authorize(const std::string& url) {
  return R"({"type":"authorize_url","url":")" + url + R"("})";
}
std::string waiting(const std::string& message) {
  return R"({"type":"waiting","message":")" + message + R"("})";
}
const std::string success = R"({"type":"result","status":"success"})";

TEST(UntilResult, SuccessAfterBrowserAndWaiting) {
  Attempt attempt;
  attempt.read({authorize("https://auth.example.com/device?code=AB-CD"), waiting("Approve"),
                success, waiting("after the result")});
  EXPECT_EQ(attempt.journal.entries(),
            (std::vector<std::string>{
                "log: sign-in: browser https://auth.example.com/device",
                "event: browser https://auth.example.com/device?code=AB-CD",
                "log: sign-in: waiting",
                "event: waiting Approve",
                "log: sign-in: result success",
                "event: done",
            }));
  EXPECT_FALSE(attempt.slot->killer.has_value());
  EXPECT_FALSE(attempt.killer_left_at_done);
}

TEST(UntilResult, BrowserUrlIsParsedAndOnlyHttpsGoes) {
  Attempt attempt;
  attempt.read({
      authorize("HTTPS://AUTH.Example.COM"),
      authorize("https://ann:secret@auth.example.com:8443/a/../device?code=X#frag"),
      authorize("http://auth.example.com/device"),
      authorize("javascript:alert(1)"),
      authorize("no url at all"),
      authorize("https://"),
      authorize("https://münchen.example/ä b"),
  });
  EXPECT_EQ(attempt.journal.entries(),
            (std::vector<std::string>{
                "log: sign-in: browser https://auth.example.com/",
                "event: browser https://auth.example.com/",
                "log: sign-in: browser https://auth.example.com/device",
                "event: browser https://ann:secret@auth.example.com:8443/device?code=X#frag",
                "log: sign-in: browser https://xn--mnchen-3ya.example/%C3%A4%20b",
                "event: browser https://xn--mnchen-3ya.example/%C3%A4%20b",
                "log: sign-in: no result",
                "event: done Sign-in did not finish.",
            }));
}

TEST(UntilResult, WaitingTextIsCutTo200Characters) {
  std::string message;
  for (int i = 0; i < 125; ++i) message += "é€";
  Attempt attempt;
  attempt.read({waiting(""), waiting(message)});
  const auto events = attempt.journal.only("event: ");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "event: waiting ");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "é€";
  EXPECT_EQ(events[1], "event: waiting " + expected);
}

struct Failure {
  std::string line;
  std::string log;
  std::string text;
};

TEST(UntilResult, FailureResults) {
  std::string long_message;
  for (int i = 0; i < 210; ++i) long_message += "ü";
  const Failure cases[] = {
      {.line = R"({"type":"result","status":"Success"})",
       .log = "sign-in: result error",
       .text = "Sign-in did not finish."},
      {.line = R"({"type":"result","status":"error","code":"denied"})",
       .log = "sign-in: result error denied",
       .text = "Sign-in did not finish."},
      {.line = R"({"type":"result","status":"error","code":""})",
       .log = "sign-in: result error ",
       .text = "Sign-in did not finish."},
      {.line = R"({"type":"result","status":"error","code":null,"message":"  Try again."})",
       .log = "sign-in: result error",
       .text = "  Try again."},
      {.line = R"({"type":"result","status":"error","message":" \t\u3000\u2028 "})",
       .log = "sign-in: result error",
       .text = "Sign-in did not finish."},
      {.line = R"({"type":"result","status":"error","message":")" + long_message + R"("})",
       .log = "sign-in: result error",
       .text = long_message.substr(0, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Attempt attempt;
    attempt.read({c.line, success});
    EXPECT_EQ(attempt.journal.entries(),
              (std::vector<std::string>{"log: " + c.log, "event: done " + c.text}));
    EXPECT_FALSE(attempt.killer_left_at_done);
  }
}

TEST(UntilResult, InvalidLinesAreSkippedSilently) {
  Attempt attempt;
  attempt.read({R"({"type":"result","status":"error","code":5})", "plain text",
                R"({"type":"waiting","message":"m"} x)", success});
  EXPECT_EQ(attempt.journal.entries(),
            (std::vector<std::string>{"log: sign-in: result success", "event: done"}));
}

TEST(UntilResult, OutputEndWithoutResult) {
  Attempt attempt;
  attempt.read({waiting("w")});
  EXPECT_EQ(
      attempt.journal.entries(),
      (std::vector<std::string>{"log: sign-in: waiting", "event: waiting w",
                                "log: sign-in: no result", "event: done Sign-in did not finish."}));
  EXPECT_FALSE(attempt.killer_left_at_done);
}

TEST(UntilResult, QueuedLinesAreTakenEvenAfterTheDeadline) {
  Attempt attempt;
  attempt.read({waiting("w"), success}, 0s);
  EXPECT_EQ(attempt.journal.only("event: "),
            (std::vector<std::string>{"event: waiting w", "event: done"}));
}

TEST(UntilResult, LinesDoNotMoveTheDeadline) {
  Attempt attempt;
  auto [sender, receiver] = kit::channel<std::string>(0);
  std::atomic<bool> stop{false};
  std::thread feeder([&, sender = std::move(sender)] {
    while (!stop) {
      sender.send(waiting("still"));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  attempt.run(receiver, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  feeder.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  const auto entries = attempt.journal.entries();
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[entries.size() - 2], "log: sign-in: no result");
  EXPECT_EQ(entries.back(), "event: done Sign-in did not finish.");
  EXPECT_FALSE(attempt.slot->killer.has_value());
}

TEST(UntilResult, CancelledAttemptEndsSilently) {
  for (const bool line_arrives : {true, false}) {
    Attempt attempt;
    attempt.slot->killer.reset();  // a cancel took the Killer
    attempt.read(line_arrives ? std::vector<std::string>{success} : std::vector<std::string>{});
    EXPECT_TRUE(attempt.journal.entries().empty());
  }
}

}  // namespace
}  // namespace velmora::workflows::account
