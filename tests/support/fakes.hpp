/*
 * Supplies runner tests with one locked Journal, where log lines and described events interleave
 * in the order they arrived, and with fakes for each platform object the runner reaches through
 * its Doors. Each fake keeps the callback the runner hands it under a mutex, and calls it outside
 * that lock when a test drives it with report, change or hear. In this way the test plays the part
 * of the platform's threads. Harness owns a SimHome, the journal and the fakes, builds Doors from
 * them and starts a Runner with short timings. Tests then wait on the journal, on the simulator's
 * records or on a follower's idle counter instead of sleeping.
 */
#pragma once
// The runner's test bench: one ordered journal of log lines and events (so tests see which came
// first), stand-ins for the platform's objects (front application, window follow, terminal
// scripts, login item, state file, updater, opener), and a harness that builds the Doors
// around a temporary home with the simulated CLI.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner.hpp"
#include "runner/runner_shared.hpp"
#include "support.hpp"

namespace velmora::testing {

// Turns each event kind into one line of fixed form. An absent optional prints as "none", and
// failure enums print as their integer value.
inline std::string describe(const core::Event& event) {
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  const auto text = [](const std::optional<std::string>& value) {
    return value ? *value : std::string("none");
  };
  if (const auto* e = std::get_if<core::Event::Status>(&event.value)) {
    return "status attached=" + flag(e->status.attached) + " fw=" + text(e->status.fw);
  }
  if (const auto* e = std::get_if<core::Event::WatchEnded>(&event.value)) {
    return "watch_ended " + (e->code ? std::to_string(*e->code) : std::string("none"));
  }
  if (const auto* e = std::get_if<core::Event::CliFound>(&event.value))
    return "cli_found " + flag(e->found);
  if (const auto* e = std::get_if<core::Event::Started>(&event.value))
    return "started " + flag(e->ok);
  if (const auto* e = std::get_if<core::Event::InstallStep>(&event.value)) {
    return "install_step " + e->phrase;
  }
  if (const auto* e = std::get_if<core::Event::Installed>(&event.value)) {
    std::string out = "installed " + flag(e->ok);
    for (const auto& line : e->lines) out += " | " + line;
    return out;
  }
  if (const auto* e = std::get_if<core::Event::SignedInStatus>(&event.value)) {
    return "signed_in " + (e->signed_in ? flag(*e->signed_in) : std::string("none"));
  }
  if (const auto* e = std::get_if<core::Event::CliVersion>(&event.value))
    return "cli_version " + text(e->version);
  if (const auto* e = std::get_if<core::Event::Login>(&event.value)) {
    if (const auto* b = std::get_if<core::LoginEvent::Browser>(&e->event.value))
      return "login browser " + b->url;
    if (std::holds_alternative<core::LoginEvent::Waiting>(e->event.value)) return "login waiting";
    // Anything that is neither Browser nor Waiting is read as Done; a failure text is appended
    // when present.
    const auto& done = std::get<core::LoginEvent::Done>(e->event.value);
    return "login done" + (done.failure ? " " + *done.failure : std::string());
  }
  if (const auto* e = std::get_if<core::Event::LoginItemRegistered>(&event.value)) {
    return "login_item " + flag(e->ok);
  }
  if (const auto* e = std::get_if<core::Event::UpdateFound>(&event.value))
    return "update_found " + text(e->version);
  if (std::holds_alternative<core::Event::UpdateInstalled>(event.value)) return "update_installed";
  if (const auto* e = std::get_if<core::Event::UpdateFailed>(&event.value)) {
    return "update_failed " + std::to_string(static_cast<int>(e->failure));
  }
  if (const auto* e = std::get_if<core::Event::LogsExported>(&event.value)) {
    if (e->result) return "logs_exported " + e->result->shown;
    return "logs_exported failure " + std::to_string(static_cast<int>(e->result.error()));
  }
  if (const auto* e = std::get_if<core::Event::ChatgptAccess>(&event.value)) {
    return "chatgpt_access " + flag(e->ax_trusted) + " " + flag(e->chatgpt_installed);
  }
  if (std::holds_alternative<core::Event::AskFollow>(event.value)) return "ask_follow";
  // Unlisted kinds show their variant index, so they appear in the journal instead of vanishing.
  return "other " + std::to_string(event.value.index());
}

// Log lines ("log: …") and events ("event: …") in the order they came.
class Journal final : public kit::Log {
 public:
  // The "log: " and "event: " prefixes let only() and wait_prefix() tell the two kinds apart.
  void line(std::string_view text) override { record_.line("log: " + std::string(text)); }
  void event(const core::Event& event) { record_.line("event: " + describe(event)); }

  // A copy of the record at the moment of the call; later entries do not change it.
  std::vector<std::string> entries() const { return record_.lines(); }
  std::vector<std::string> only(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const auto& entry : entries()) {
      if (entry.starts_with(prefix)) result.push_back(entry);
    }
    return result;
  }
  // Counts entries equal to exact, for example how often one event was sent.
  std::size_t count(const std::string& exact) const {
    const auto all = entries();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), exact));
  }
  // Waits until the whole record satisfies done.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    // The predicate sees the whole record each time it is checked, so a test can ask about order,
    // such as one entry coming before another.
    return wait_until([&] { return done(entries()); }, limit);
  }
  bool wait_entry(const std::string& exact,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return record_.wait_line(exact, limit);
  }
  bool wait_prefix(const std::string& prefix,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return record_.wait_for([&](const std::string& e) { return e.starts_with(prefix); }, limit);
  }

 private:
  // Stores the lines and performs the waiting for both wait_entry and wait_prefix.
  MemoryLog record_;
};

// Readers of watches may outlive a test's runner: the sink keeps the journal alive.
inline runner::EventSink sink_of(const std::shared_ptr<Journal>& journal) {
  // Capturing the shared_ptr by value keeps the journal alive for as long as the sink exists.
  return [journal](core::Event event) { journal->event(event); };
}

// Reports the application given at start; the test reports later ones through report().
class FakeFront final : public follow::FrontSource {
 public:
  explicit FakeFront(std::string first) : first_(std::move(first)) {}
  void start(std::function<void(std::string_view)> on_front) override {
    {
      std::lock_guard lock(mutex_);
      // Stored before the first application is reported, so report() reaches the runner from then
      // on; the first report runs on the thread that called start.
      on_front_ = on_front;
    }
    on_front(first_);
  }
  // The callback is copied under the lock and called outside it, so the callback may take its own
  // locks. Before start this does nothing.
  void report(std::string_view id) const {
    std::function<void(std::string_view)> call;
    {
      std::lock_guard lock(mutex_);
      call = on_front_;
    }
    if (call) call(id);
  }

 private:
  std::string first_;
  mutable std::mutex mutex_;
  std::function<void(std::string_view)> on_front_;
};

class FakeGuard final : public follow::ObservationGuard {
 public:
  // The counter rises while a guard lives and falls when it is destroyed, so live_guards shows how
  // many observations the runner still holds.
  explicit FakeGuard(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  ~FakeGuard() override { --*live_; }

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

class FakeFollow final : public follow::FollowDoor {
 public:
  std::atomic<bool> is_trusted{false};
  std::atomic<bool> is_installed{false};
  std::atomic<bool> observer_works{true};
  std::atomic<int> trusted_calls{0};
  std::atomic<int> observe_calls{0};
  std::atomic<int> prompts{0};
  // Shared with every guard, so guards can still count after the FakeFollow is gone.
  const std::shared_ptr<std::atomic<int>> live_guards = std::make_shared<std::atomic<int>>(0);

  bool installed() override { return is_installed; }
  bool trusted() override {
    // Counted so tests see how often the runner asks about trust.
    ++trusted_calls;
    return is_trusted;
  }
  void prompt() override { ++prompts; }
  void start(std::function<void()> on_change) override {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
  }
  std::unique_ptr<follow::ObservationGuard> observe(
      std::function<void(follow::Heard)> report) override {
    ++observe_calls;
    // When observer_works is false the call is still counted but returns a null guard, and no
    // report callback is kept.
    if (!observer_works) return nullptr;
    std::lock_guard lock(mutex_);
    // Only the latest observation's callback is kept; hear() sends to that one.
    report_ = std::move(report);
    return std::make_unique<FakeGuard>(live_guards);
  }
  // Simulates a change of trust or installation by calling the callback that start stored.
  void change() const {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      call = on_change_;
    }
    if (call) call();
  }
  // A title report of the latest observation, as an observer thread would send it.
  void hear(std::optional<std::string> title) const {
    std::function<void(follow::Heard)> call;
    {
      std::lock_guard lock(mutex_);
      call = report_;
    }
    if (call) call(follow::Heard{follow::Heard::Title{std::move(title)}});
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> on_change_;
  std::function<void(follow::Heard)> report_;
};

class FakeTabs final : public follow::TabScripts {
 public:
  std::atomic<bool> is_running{true};
  std::atomic<int> running_checks{0};  // every poll and select request asks first
  std::atomic<int> polls{0};

  bool running(follow::TabApp) override {
    ++running_checks;
    return is_running;
  }
  // Returns whatever set_tty or set_failure stored last, starting with an empty optional.
  follow::TtyResult selected_tty(follow::TabApp) override {
    ++polls;
    std::lock_guard lock(mutex_);
    return tty_;
  }
  follow::SelectResult select_tty(follow::TabApp app, std::string_view tty,
                                  bool in_front) override {
    // Recorded as "select <app id> <tty> front" or "... back"; every select and focus reports
    // success.
    note("select " + std::string(follow::tabs::json_id(app)) + " " + std::string(tty) +
         (in_front ? " front" : " back"));
    return true;
  }
  follow::SelectResult focus_tty(follow::TabApp app, std::string_view tty) override {
    note("focus " + std::string(follow::tabs::json_id(app)) + " " + std::string(tty));
    return true;
  }
  void set_tty(std::string tty) {
    std::lock_guard lock(mutex_);
    tty_ = std::move(tty);
  }
  void set_failure(follow::TabFailure failure) {
    std::lock_guard lock(mutex_);
    // A failure replaces any tty, so later polls report it until set_tty is called.
    tty_ = std::unexpected(failure);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  follow::TtyResult tty_ = std::optional<std::string>{};
  std::vector<std::string> calls_;
};

class FakeLoginItem final : public workflows::LoginItem {
 public:
  std::expected<void, std::string> answer;
  // Returns the preset answer, which is success unless a test sets an error.
  std::expected<void, std::string> register_() override { return answer; }
};

class FakeStateFile final : public core::StateFile {
 public:
  std::expected<void, core::SaveError> answer;
  // Every load gives a value-initialised Saved, whatever was saved before.
  core::Saved load() override { return {}; }
  std::expected<void, core::SaveError> save(const core::Saved&) override { return answer; }
};

class FakeUpdater final : public update::AppUpdater {
 public:
  // By default the check succeeds and finds no update.
  std::expected<std::optional<std::string>, core::UpdateFailure> found =
      std::optional<std::string>{};
  std::expected<void, core::UpdateFailure> installed;
  std::expected<std::optional<std::string>, core::UpdateFailure> check() override { return found; }
  std::expected<void, core::UpdateFailure> install() override { return installed; }
};

// Records what the opener was asked; fails with the given error when set.
struct FakeOpener {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  // When set, each open is recorded first and then fails with this error.
  std::optional<std::error_code> error;
};

// A Runner over a temporary home with the simulator, with every platform object faked.
struct Harness {
  SimHome home;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeFront> front;
  std::shared_ptr<FakeFollow> follow = std::make_shared<FakeFollow>();
  std::shared_ptr<FakeTabs> tabs = std::make_shared<FakeTabs>();
  std::shared_ptr<FakeLoginItem> login_item = std::make_shared<FakeLoginItem>();
  std::shared_ptr<FakeStateFile> state = std::make_shared<FakeStateFile>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  // shell and updater start empty; a test sets them before doors() or start() if it needs them.
  std::shared_ptr<workflows::Shell> shell;
  std::shared_ptr<update::AppUpdater> updater;

  explicit Harness(std::string first_front = "org.example.editor")
      : front(std::make_shared<FakeFront>(std::move(first_front))) {}

  runner::Doors doors() const {
    runner::Doors doors;
    doors.lookup.home = home.home();
    doors.shell = shell;
    doors.login_item = login_item;
    doors.state = state;
    doors.log = journal;
    // Captures the opener by shared_ptr, so calls are recorded under its mutex even after the
    // Harness is gone.
    doors.open = [opener = opener](
                     const std::vector<std::string>& args) -> std::expected<void, std::error_code> {
      std::lock_guard lock(opener->mutex);
      opener->calls.push_back(args);
      if (opener->error) return std::unexpected(*opener->error);
      return {};
    };
    doors.front = front;
    doors.tabs = tabs;
    doors.updater = updater;
    doors.follow = follow;
    return doors;
  }

  // Short poll, grace and recheck periods keep the tests fast; the first line may still take up to
  // five seconds.
  static runner::Options quick() {
    runner::Options options;
    options.poll = std::chrono::milliseconds(20);
    options.first_line_limit = std::chrono::seconds(5);
    options.grace = std::chrono::milliseconds(300);
    options.recheck = std::chrono::milliseconds(50);
    return options;
  }

  runner::Runner start(runner::Options options = quick()) {
    auto runner = runner::Runner::create_with(doors(), sink_of(journal), options);
    // A Harness cannot report failure to its caller, and no test can go on without a runner, so it
    // aborts.
    if (!runner) std::abort();
    return std::move(*runner);
  }

  // The lines the simulator's children received on their input, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    // Each "stdin" record from the simulator carries the received text in its "line" field.
    for (const auto& record : home.records("stdin")) lines.push_back(record["line"]);
    return lines;
  }
  bool wait_received(const std::string& line,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return wait_until(
        [&] {
          const auto lines = received();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        limit);
  }
  // Process ids of the children started with these arguments.
  std::vector<pid_t> started(const std::string& command) const {
    std::vector<pid_t> pids;
    for (const auto& record : home.records("start")) {
      // Records without a command default to "" and so only match an empty command.
      if (record.value("command", "") == command) pids.push_back(record["pid"].get<pid_t>());
    }
    return pids;
  }
};

// Waits until every child of ours is gone: their reaper threads reap them, so this only looks.
inline bool all_gone(const std::vector<pid_t>& pids,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return wait_until(
      [&] {
        return std::all_of(pids.begin(), pids.end(),
                           [](pid_t pid) { return process_state(pid) == 0; });
      },
      limit);
}

// Wakes a follow thread (runner::Tabs or runner::Chatgpt) and waits until it has looked at
// everything and gone to sleep with nothing to do, no poll due and no re-read planned: whatever
// it would have done by then is done, and it does nothing more until something changes.
template <class Follower>
bool wait_idle(Follower& follower,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // idle is a counter the follower raises each time it goes to sleep with nothing to do.
  const auto idle = [&] {
    std::lock_guard lock(follower.mutex);
    return follower.state.idle;
  };
  // Read before waking the follower, so only a sleep that comes after this notify counts.
  const auto before = idle();
  follower.cond.notify_one();
  return wait_until([&] { return idle() > before; }, limit);
}

}  // namespace velmora::testing
