/*
 * Drives MacFollow's observing path against in-memory platform objects. FakeAx hands out one
 * FakeLoop per thread and builds FakeObserver instances that register their handlers back into
 * FakeAx. It delivers notifications by queuing blocks on the loop that the observer's source was
 * added to. Each FakeObserver records into an ObserverLog that FakeAx also holds, so tests can
 * inspect it after the observer is destroyed. Reports gathers Heard values from the observing
 * thread, and a token captured by each callback shows when the observation has let go of it. The
 * tests cover the first report, which window is tracked, each way setup can fail, and that
 * dropping the guard ends the loop and undoes the registrations.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "fake_lists.hpp"
#include "follow/follow_macos.hpp"
#include "support.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using platform::AttributeValue;
using platform::ElementRef;

// Elements compare by id alone; an element of any other type never equals a FakeElement.
struct FakeElement final : platform::Element {
  explicit FakeElement(int i) : id(i) {}
  bool equals(const platform::Element& other) const override {
    const auto* fake = dynamic_cast<const FakeElement*>(&other);
    return fake && fake->id == id;
  }
  int id;
};

// Each call makes a new object, so elements are matched through equals and not by pointer
// identity.
ElementRef element(int id) { return std::make_shared<FakeElement>(id); }

// A run loop that serves queued blocks until a stop block runs; it can be held so that blocks
// pile up in a known order.
class FakeLoop final : public platform::RunLoop {
 public:
  // Each entry to run bumps runs_ and each exit bumps returns_, so a test can tell whether the
  // loop was ever entered and whether it has ended.
  void run() override {
    std::unique_lock lock(mutex_);
    ++runs_;
    for (;;) {
      // While held, queued blocks stay in their order and none is taken until hold(false).
      wake_.wait(lock, [&] { return !held_ && !blocks_.empty(); });
      auto block = std::move(blocks_.front());
      blocks_.pop_front();
      // The lock is released while a block runs, so a block may queue further blocks or take
      // FakeAx's mutex without deadlocking against perform or hold.
      lock.unlock();
      const bool stop = block();
      lock.lock();
      // Only a block that returns true ends the loop; notification blocks return false.
      if (stop) break;
    }
    ++returns_;
    wake_.notify_all();
  }
  void stop_soon() override {
    // The stop block goes to the back of the queue, so every block queued before it still runs
    // before run returns.
    perform([] { return true; });
  }
  void perform(std::function<bool()> block) {
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
    }
    wake_.notify_all();
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    wake_.notify_all();
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  int returns() {
    std::lock_guard lock(mutex_);
    return returns_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<bool()>> blocks_;
  // While true, run takes no block even if some are queued.
  bool held_ = false;
  int runs_ = 0;
  int returns_ = 0;
};

// What observers did, kept beyond their lifetime.
struct ObserverLog {
  // Notification names in the order they were added and removed; tests compare the two lists to
  // check that removal mirrors addition.
  std::vector<std::string> added, removed;
  bool source_added = false, source_removed = false, destroyed = false;
  // Name of the thread that called create_observer.
  std::string thread;
};

struct FakeAx;

class FakeObserver final : public platform::AxObserver {
 public:
  // ax_ is a reference, so the FakeAx must outlive every observer it creates.
  FakeObserver(FakeAx& ax, std::shared_ptr<ObserverLog> log) : ax_(ax), log_(std::move(log)) {}
  ~FakeObserver() override;
  bool add_notification(const ElementRef& element, std::string_view name,
                        platform::AxHandler handler) override;
  void remove_notification(const ElementRef&, std::string_view name) override;
  void add_source(platform::RunLoop& loop) override;
  void remove_source(platform::RunLoop&) override;

 private:
  FakeAx& ax_;
  std::shared_ptr<ObserverLog> log_;
};

struct FakeAx final : platform::Accessibility {
  bool trusted() override { return is_trusted; }
  void prompt() override { ++prompts; }
  bool on_trust_change(std::function<void()> on_change) override {
    if (!has_center) return false;
    trust_handlers.push_back(std::move(on_change));
    return true;
  }
  // One loop per calling thread, created on first request and reused afterwards. last_loop
  // remembers the most recent one handed out, which is what loop() returns to tests. With
  // has_loops false, null is returned.
  std::shared_ptr<platform::RunLoop> current_loop() override {
    std::lock_guard lock(mutex);
    if (!has_loops) return nullptr;
    auto& loop = loops[std::this_thread::get_id()];
    if (!loop) loop = std::make_shared<FakeLoop>();
    last_loop = loop;
    return loop;
  }
  // Blocks while the gate is closed, so a test can drop the guard before the observer exists. The
  // log is recorded even when can_observe is false and null is returned, so logs[0] exists in
  // every case.
  std::unique_ptr<platform::AxObserver> create_observer(int pid) override {
    std::unique_lock lock(mutex);
    gate_wait.wait(lock, [&] { return gate_open; });
    observed_pid = pid;
    auto log = std::make_shared<ObserverLog>();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    log->thread = name;
    logs.push_back(log);
    if (!can_observe) return nullptr;
    return std::make_unique<FakeObserver>(*this, log);
  }
  ElementRef application(int) override { return app; }
  // Records the pair (element id, seconds); the static_cast assumes every element handed in is a
  // FakeElement.
  void set_timeout(const ElementRef& e, double seconds) override {
    std::lock_guard lock(mutex);
    timeouts.emplace_back(static_cast<const FakeElement&>(*e).id, seconds);
  }
  // An unset (element id, name) pair yields nullopt, as if the attribute were missing.
  std::optional<AttributeValue> copy_attribute(const ElementRef& e,
                                               std::string_view name) override {
    std::lock_guard lock(mutex);
    const auto found = attributes.find({static_cast<const FakeElement&>(*e).id, std::string(name)});
    if (found == attributes.end()) return std::nullopt;
    return found->second;
  }

  // Test side.
  void set(int id, std::string name, std::optional<AttributeValue> value) {
    // Passing nullopt erases the attribute, so copy_attribute then reports it missing.
    std::lock_guard lock(mutex);
    if (value) {
      attributes[{id, name}] = *value;
    } else {
      attributes.erase({id, name});
    }
  }
  // Element 0 is the application element, so this makes window the application's focused window
  // and gives it the title, or removes its title when none is given.
  void focus(int window, std::optional<std::string> title) {
    set(0, "AXFocusedWindow", AttributeValue(element(window)));
    set(window, "AXTitle", title ? std::optional<AttributeValue>(*title) : std::nullopt);
  }
  // Delivers a notification through the loop the observer's source is on.
  void notify(const ElementRef& e, std::string name) {
    // The loop and handler are copied under the mutex; the handler itself runs later on the loop's
    // thread, not here.
    std::shared_ptr<FakeLoop> loop;
    std::vector<platform::AxHandler> targets;
    {
      std::lock_guard lock(mutex);
      loop = source_loop;
      const auto found = handlers.find(name);
      // handlers keeps at most one handler per name, the last one added, so at most one block is
      // queued.
      if (found != handlers.end()) targets.push_back(found->second);
    }
    // Fails when no observer has added its source yet; in a void function ASSERT_TRUE just
    // returns.
    ASSERT_TRUE(loop);
    for (auto& handler : targets) {
      loop->perform([handler, e, name] {
        handler(e, name);
        // Returning false keeps the loop running after the notification.
        return false;
      });
    }
  }
  void open_gate(bool open) {
    {
      std::lock_guard lock(mutex);
      gate_open = open;
    }
    gate_wait.notify_all();
  }
  std::shared_ptr<FakeLoop> loop() {
    std::lock_guard lock(mutex);
    return last_loop;
  }
  std::shared_ptr<ObserverLog> log(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < logs.size() ? logs[i] : nullptr;
  }

  std::mutex mutex;
  std::condition_variable gate_wait;
  bool gate_open = true;
  bool is_trusted = false;
  bool has_center = true;
  bool has_loops = true;
  bool can_observe = true;
  int fail_add_at = -1;  // index of the add_notification call that fails
  // Counts every add_notification call, failed ones included; it is compared with fail_add_at
  // before being incremented, so 0 fails the first call and -1 fails none.
  int adds = 0;
  int prompts = 0;
  int observed_pid = 0;
  // The application element, id 0; focus() stores the focused window on it.
  ElementRef app = element(0);
  std::vector<std::function<void()>> trust_handlers;
  std::map<std::thread::id, std::shared_ptr<FakeLoop>> loops;
  // source_loop is set by add_source and read by notify.
  std::shared_ptr<FakeLoop> last_loop, source_loop;
  std::map<std::string, platform::AxHandler> handlers;
  std::vector<std::pair<int, double>> timeouts;
  std::map<std::pair<int, std::string>, AttributeValue> attributes;
  std::vector<std::shared_ptr<ObserverLog>> logs;
};

FakeObserver::~FakeObserver() {
  std::lock_guard lock(ax_.mutex);
  log_->destroyed = true;
}
bool FakeObserver::add_notification(const ElementRef& e, std::string_view name,
                                    platform::AxHandler handler) {
  std::lock_guard lock(ax_.mutex);
  EXPECT_TRUE(e->equals(*ax_.app));
  // With fail_add_at 1, the first call (adds 0) succeeds and the second (adds 1) fails; a failed
  // call records nothing.
  if (ax_.adds++ == ax_.fail_add_at) return false;
  log_->added.emplace_back(name);
  // A second add under the same name replaces the earlier handler.
  ax_.handlers[std::string(name)] = std::move(handler);
  return true;
}
void FakeObserver::remove_notification(const ElementRef&, std::string_view name) {
  std::lock_guard lock(ax_.mutex);
  log_->removed.emplace_back(name);
  ax_.handlers.erase(std::string(name));
}
void FakeObserver::add_source(platform::RunLoop& loop) {
  std::lock_guard lock(ax_.mutex);
  log_->source_added = true;
  // Finds the shared pointer that owns this loop among those current_loop created, so notify can
  // later queue on it; a loop not made by current_loop leaves source_loop unchanged.
  for (const auto& [id, known] : ax_.loops) {
    if (known.get() == &loop) ax_.source_loop = known;
  }
}
void FakeObserver::remove_source(platform::RunLoop&) {
  std::lock_guard lock(ax_.mutex);
  log_->source_removed = true;
}

// Only frontmost_application matters here; activation handlers are dropped and no running
// applications are listed.
struct FakeWorkspace final : platform::Workspace {
  std::optional<platform::RunningApplication> frontmost_application() override { return front; }
  void on_activation(std::function<void(const platform::Activation&)>) override {}
  std::vector<platform::RunningApplication> running_applications(std::string_view) override {
    return {};
  }
  std::optional<platform::RunningApplication> front;
};

using testing::FakeLists;

// Collects reports from any thread; the token tells when the observation let go of them.
class Reports {
 public:
  // Each callback holds a copy of token_, so the token stays alive exactly as long as some
  // callback does.
  std::function<void(Heard)> callback() {
    return [this, token = token_](Heard heard) {
      std::lock_guard lock(mutex_);
      heard_.push_back(std::move(heard));
      wake_.notify_all();
    };
  }
  std::vector<Heard> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after five seconds and returns whatever arrived, so a missing report fails the
    // comparison instead of hanging the test.
    wake_.wait_for(lock, 5s, [&] { return heard_.size() >= count; });
    return heard_;
  }
  std::vector<Heard> now() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // True once nobody holds the callback any more.
  bool released() {
    // Drops the object's own token and waits for every callback copy to be destroyed. Afterwards
    // callback() would capture a null token, which is why the looping tests make a new Reports per
    // case.
    std::weak_ptr<int> weak = token_;
    token_.reset();
    return testing::wait_until([&] { return weak.expired(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Heard> heard_;
  std::shared_ptr<int> token_ = std::make_shared<int>();
};

Heard titled(std::optional<std::string> text) { return Heard{Heard::Title{std::move(text)}}; }
const Heard heard_no_observer{Heard::NoObserver{}};

class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() {
    // The identifier observe() accepts, with pid 42, which FirstReport expects to reach
    // create_observer.
    workspace->front = platform::RunningApplication{"com.openai.codex", 42, std::nullopt};
  }
  // Each call builds a new MacFollow that shares the fixture's workspace, FakeAx and lists; a
  // replacement thread starter can make thread start fail.
  MacFollow follow(kit::ThreadStarter starter = kit::start_named_thread) {
    return MacFollow("/home/u", workspace, ax, lists, std::move(starter));
  }

  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeAx> ax = std::make_shared<FakeAx>();
  std::shared_ptr<FakeLists> lists = std::make_shared<FakeLists>();
  Reports reports;
};

// Three fronts are tried: none, another application's identifier, and no identifier. Each yields a
// null guard without creating an observer, so log(0) stays null and the callback is let go
// uncalled.
TEST_F(ObserverTest, NothingRunsWhenChatgptIsNotFrontmost) {
  for (const auto& front :
       {std::optional<platform::RunningApplication>(),
        std::optional(platform::RunningApplication{"com.apple.Terminal", 7, {}}),
        std::optional(platform::RunningApplication{std::nullopt, 7, {}})}) {
    workspace->front = front;
    EXPECT_EQ(follow().observe(reports.callback()), nullptr);
  }
  EXPECT_TRUE(reports.released());
  EXPECT_TRUE(reports.now().empty());
  EXPECT_EQ(ax->log(0), nullptr);
}

TEST_F(ObserverTest, FirstReportIsTheCurrentTitleAndDroppingEndsTheThread) {
  ax->focus(1, "Chat A");
  auto guard = follow().observe(reports.callback());
  ASSERT_NE(guard, nullptr);
  // The first report is read from the focused window's title before any notification arrives.
  EXPECT_EQ(reports.wait_for(1), std::vector{titled("Chat A")});
  const auto log = ax->log(0);
  // The name read back is one character shorter than the name the starter receives in
  // ThreadThatCannotStartReportsNoObserverAtOnce, which is in line with Linux's 15-character limit
  // on thread names.
  EXPECT_EQ(log->thread, "chatgpt-observe");
  EXPECT_EQ(ax->observed_pid, 42);
  // Focus changes first, then title changes, both registered on the application element, as
  // add_notification checks.
  EXPECT_EQ(log->added, (std::vector<std::string>{"AXFocusedWindowChanged", "AXTitleChanged"}));
  EXPECT_TRUE(testing::wait_until([&] { return ax->loop()->runs() == 1; }));

  guard.reset();
  EXPECT_TRUE(reports.released());
  // The loop was entered once and has returned once; the observer added and removed its source and
  // was destroyed.
  EXPECT_EQ(ax->loop()->returns(), 1);
  std::lock_guard lock(ax->mutex);
  EXPECT_TRUE(log->source_added && log->source_removed && log->destroyed);
  EXPECT_EQ(log->removed, log->added);
  // A one-second timeout was set on the application element (0) and the focused window (1).
  EXPECT_EQ(ax->timeouts, (std::vector<std::pair<int, double>>{{0, 1.0}, {1, 1.0}}));
}

TEST_F(ObserverTest, WindowsWithoutATextTitleReportNone) {
  // The cases are: no focused window, a window without a title, a title that is neither text nor
  // an element, a title that is an element, a focused-window value that is text, and a null
  // element reference. Each reports one unknown title.
  const std::pair<std::optional<AttributeValue>, std::optional<AttributeValue>> cases[] = {
      {std::nullopt, std::nullopt},
      {AttributeValue(element(1)), std::nullopt},
      {AttributeValue(element(1)), AttributeValue(platform::AxOther{})},
      {AttributeValue(element(1)), AttributeValue(element(3))},
      {AttributeValue(std::string("not an element")), std::nullopt},
      {AttributeValue(ElementRef()), std::nullopt},
  };
  for (const auto& [window, title] : cases) {
    // A new Reports for each case, because released() consumes the token.
    Reports each;
    ax->set(0, "AXFocusedWindow", window);
    ax->set(1, "AXTitle", title);
    auto guard = follow().observe(each.callback());
    EXPECT_EQ(each.wait_for(1), std::vector{titled(std::nullopt)});
    guard.reset();
    EXPECT_TRUE(each.released());
  }
}

TEST_F(ObserverTest, ReportsFocusChangesAndTitleChangesOfTheRememberedWindowOnly) {
  ax->focus(1, "One");
  auto guard = follow().observe(reports.callback());
  reports.wait_for(1);
  ASSERT_TRUE(testing::wait_until([&] { return ax->loop()->runs() == 1; }));

  ax->focus(2, "Two");
  ax->notify(ax->app, "AXFocusedWindowChanged");
  EXPECT_EQ(reports.wait_for(2).back(), titled("Two"));
  // Window 1 is no longer the remembered window, so its rename is not reported; the third report
  // being "Two renamed" shows this.
  ax->set(1, "AXTitle", AttributeValue(std::string("One renamed")));
  ax->notify(element(1), "AXTitleChanged");
  ax->set(2, "AXTitle", AttributeValue(std::string("Two renamed")));
  ax->notify(element(2), "AXTitleChanged");
  EXPECT_EQ(reports.wait_for(3),
            (std::vector{titled("One"), titled("Two"), titled("Two renamed")}));

  // With no window remembered, any title change reads again.
  ax->set(0, "AXFocusedWindow", std::nullopt);
  // Clearing the focused window reports an unknown title and leaves no window remembered.
  ax->notify(ax->app, "AXFocusedWindowChanged");
  ASSERT_EQ(reports.wait_for(4).size(), 4u);
  ax->focus(1, "Back");
  // Element 7 is not a known window, yet the change causes the focused window to be read again;
  // that window is now 1, titled "Back".
  ax->notify(element(7), "AXTitleChanged");
  EXPECT_EQ(reports.wait_for(5).size(), 5u);
  EXPECT_EQ(reports.now()[3], titled(std::nullopt));
  EXPECT_EQ(reports.now()[4], titled("Back"));
  guard.reset();
  EXPECT_TRUE(reports.released());
}

TEST_F(ObserverTest, NotificationsQueuedBeforeTheDropReportNothing) {
  ax->focus(1, "One");
  auto guard = follow().observe(reports.callback());
  reports.wait_for(1);
  ASSERT_TRUE(testing::wait_until([&] { return ax->loop()->runs() == 1; }));
  // While the loop is held, the focus-change block waits in the queue and the guard is dropped
  // before it runs. Once released, the block runs but must not report "Two".
  ax->loop()->hold(true);
  ax->focus(2, "Two");
  ax->notify(ax->app, "AXFocusedWindowChanged");
  guard.reset();
  ax->loop()->hold(false);
  EXPECT_TRUE(reports.released());
  EXPECT_EQ(reports.now(), std::vector{titled("One")});
}

TEST_F(ObserverTest, DroppingBeforeTheLoopRunsReportsNothing) {
  ax->focus(1, "One");
  // With the gate closed, create_observer blocks on the observing thread, so the guard is dropped
  // while setup is still under way. After the gate opens, the loop is never entered, both added
  // notifications are removed, and nothing is reported.
  ax->open_gate(false);
  auto guard = follow().observe(reports.callback());
  ASSERT_NE(guard, nullptr);
  guard.reset();
  ax->open_gate(true);
  EXPECT_TRUE(reports.released());
  EXPECT_TRUE(reports.now().empty());
  EXPECT_EQ(ax->loop()->runs(), 0);
  std::lock_guard lock(ax->mutex);
  EXPECT_EQ(ax->logs[0]->removed.size(), 2u);
}

TEST_F(ObserverTest, ObserverThatCannotBeSetUpReportsNoObserver) {
  // The four cases fail at different points: no observer, no run loop, the first add failing, and
  // the second add failing. Each reports exactly one NoObserver and lets the callback go before
  // the guard is dropped. Only names that were added are removed, and the source is never added.
  struct Case {
    bool can_observe;
    bool has_loops;
    int fail_add_at;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {.can_observe = false, .has_loops = true, .fail_add_at = -1, .removed = {}},
      {.can_observe = true, .has_loops = false, .fail_add_at = -1, .removed = {}},
      {.can_observe = true, .has_loops = true, .fail_add_at = 0, .removed = {}},
      {.can_observe = true,
       .has_loops = true,
       .fail_add_at = 1,
       .removed = {"AXFocusedWindowChanged"}},
  };
  for (const auto& c : cases) {
    // A new FakeAx per case restarts adds and logs; follow() reads the ax member, so it picks up
    // the new one.
    ax = std::make_shared<FakeAx>();
    ax->can_observe = c.can_observe;
    ax->has_loops = c.has_loops;
    ax->fail_add_at = c.fail_add_at;
    ax->focus(1, "One");
    Reports each;
    auto guard = follow().observe(each.callback());
    ASSERT_NE(guard, nullptr);
    EXPECT_TRUE(each.released());
    EXPECT_EQ(each.now(), std::vector{heard_no_observer});
    guard.reset();
    std::lock_guard lock(ax->mutex);
    // When create_observer returns null, there is no observer to remove anything.
    if (c.can_observe) {
      EXPECT_EQ(ax->logs[0]->removed, c.removed);
    }
    EXPECT_FALSE(ax->logs[0]->source_added);
  }
}

TEST_F(ObserverTest, ThreadThatCannotStartReportsNoObserverAtOnce) {
  // The starter receives the thread's full name and refuses to start it.
  const auto refuse = [](std::string name, std::move_only_function<void()>) {
    EXPECT_EQ(name, "chatgpt-observer");
    return false;
  };
  auto guard = follow(refuse).observe(reports.callback());
  EXPECT_NE(guard, nullptr);
  // now() and not wait_for: NoObserver must already be recorded when observe returns.
  EXPECT_EQ(reports.now(), std::vector{heard_no_observer});
  guard.reset();
  EXPECT_TRUE(reports.released());
}

TEST_F(ObserverTest, TrustIsAskedAndWatchedThroughTheFacility) {
  auto door = follow();
  EXPECT_FALSE(door.trusted());
  ax->is_trusted = true;
  EXPECT_TRUE(door.trusted());
  door.prompt();
  EXPECT_EQ(ax->prompts, 1);
  int changes = 0;
  door.start([&] { ++changes; });
  // start registers exactly one trust-change handler, and calling that handler runs the given
  // callback.
  ASSERT_EQ(ax->trust_handlers.size(), 1u);
  ax->trust_handlers[0]();
  EXPECT_EQ(changes, 1);
  // Without has_center, on_trust_change refuses, and the token expiring shows that the callback
  // was not kept.
  ax->has_center = false;
  auto token = std::make_shared<int>();
  std::weak_ptr<int> weak = token;
  door.start([token = std::move(token)] {});
  EXPECT_TRUE(weak.expired());
}

TEST_F(ObserverTest, InstalledReadsBothApplicationFolders) {
  // The bundle is looked up under the home folder's Applications and under /Applications. One
  // matching bundle is enough, and a bundle with another identifier in the other folder does not
  // undo it.
  EXPECT_FALSE(follow().installed());
  lists->files["/home/u/Applications/ChatGPT.app/Contents/Info.plist"] = {
      {"CFBundleIdentifier", std::string("com.openai.codex")}};
  EXPECT_TRUE(follow().installed());
  lists->files["/Applications/ChatGPT.app/Contents/Info.plist"] = {
      {"CFBundleIdentifier", std::string("com.example.other")}};
  EXPECT_TRUE(follow().installed());
}

TEST(SystemFollow, StandInIsUntrustedUninstalledAndNeverObserves) {
  // follow::system reports no trust and no install, observes nothing, never calls start's
  // callback, and also converts to shared_ptr<AxTrust>.
  const auto door = follow::system(std::filesystem::temp_directory_path());
  EXPECT_FALSE(door->trusted());
  EXPECT_FALSE(door->installed());
  door->prompt();
  bool reported = false;
  EXPECT_EQ(door->observe([&](Heard) { reported = true; }), nullptr);
  bool changed = false;
  door->start([&] { changed = true; });
  EXPECT_FALSE(reported || changed);
  std::shared_ptr<AxTrust> trust = door;
  EXPECT_FALSE(trust->trusted());
}

}  // namespace
}  // namespace velmora
