// The runner's construction and end, the CLI search and the opener.

#include <functional>
#include <thread>

#include "kit/thread.hpp"
#include "runner/runner_shared.hpp"

namespace velmora::runner {

// The sink and pace sit behind shared pointers to const, so detached workers can hold their own
// copy of the pointer and call the sink even after this Shared is gone.
Shared::Shared(Doors doors, EventSink sink, Pace pace, Options options)
    : doors(std::move(doors)),
      sink(std::make_shared<const EventSink>(std::move(sink))),
      pace(std::make_shared<const Pace>(std::move(pace))),
      options(options),
      chatgpt(std::make_shared<Chatgpt>(options.recheck)) {}

// Only the swap is locked. The CLI found before ends up in outcome and is released after the lock.
// A search that finds nothing clears it and returns false.
bool Shared::find_cli() {
  // The search reads the file system: never under the lock, which readers only hold briefly.
  std::shared_ptr<cli::VelmoraCli> outcome;
  if (auto found = cli::find_cli_with(doors.lookup)) {
    outcome = std::make_shared<cli::VelmoraCli>(*found, doors.log);
  }
  const bool located = outcome != nullptr;
  {
    std::lock_guard lock(cli_mutex);
    located_cli.swap(outcome);
  }
  return located;
}

// Returns a copy of the pointer, so the caller keeps its CLI alive even if a later search replaces
// or clears it.
std::shared_ptr<cli::VelmoraCli> Shared::cli() {
  std::lock_guard lock(cli_mutex);
  return located_cli;
}

// A failure is only logged, prefixed by what; the core hears nothing about it.
void Shared::open(const std::vector<std::string>& args, std::string_view what) {
  const auto opened = doors.open(args);
  if (!opened) {
    doors.log->line(std::string(what) + ": could not open: " + opened.error().message());
  }
}

// Start records the generation to observe. Stop asks the observer to end and drops any pending
// request. Any other step leaves both as they were.
void ChatgptState::observe_rule() {
  const follow::ObserverStep step = follow.observer();
  if (const auto* start = std::get_if<follow::ObserverStep::Start>(&step.value)) {
    observe_request = start->generation;
  } else if (std::holds_alternative<follow::ObserverStep::Stop>(step.value)) {
    stop_observer = true;
    observe_request.reset();
  }
}

// Each follower's state is changed under its own lock, one after the other. Each follower is woken
// only after its lock is released, and must attach again.
void set_watch_running(Tabs& tabs, Chatgpt& chatgpt, bool running) {
  {
    std::lock_guard lock(tabs.mutex);
    tabs.state.follow.watch_running = running;
    tabs.state.follow.attached = false;
    tabs.state.follow.restart();
  }
  tabs.cond.notify_one();
  {
    std::lock_guard lock(chatgpt.mutex);
    chatgpt.state.follow.watch_running = running;
    chatgpt.state.follow.attached = false;
    chatgpt.state.observe_rule();
  }
  chatgpt.cond.notify_one();
}

std::expected<Runner, std::string> Runner::create(Doors doors, EventSink sink, Pace pace) {
  return create_with(std::move(doors), std::move(sink), runner::Options{}, std::move(pace));
}

std::expected<Runner, std::string> Runner::create_with(Doors doors, EventSink sink,
                                                       runner::Options options, Pace pace) {
  auto shared =
      std::make_shared<runner::Shared>(std::move(doors), std::move(sink), std::move(pace), options);
  // The platform callbacks hold only a weak pointer, so they never keep Shared alive after the
  // runner ends.
  const std::weak_ptr<runner::Shared> weak = shared;
  // The source reports the current application at once, on this thread: with no watch yet,
  // its line waits in the front feed for the first watch.
  shared->doors.front->start([weak](std::string_view id) { runner::on_front_app(weak, id); });
  shared->doors.follow->start([weak] { runner::on_trust_change(weak); });
  // This is read after the trust callback is registered, so a change that comes after the read is
  // still reported through the callback.
  const bool trusted = shared->doors.follow->trusted();
  {
    std::lock_guard lock(shared->chatgpt->mutex);
    shared->chatgpt->state.follow.trusted = trusted;
    shared->chatgpt->state.observe_rule();
  }
  shared->chatgpt->cond.notify_one();

  Runner runner(shared);
  const auto failed = [](const std::error_code& error) {
    // The runner ends here: a thread that did start is stopped and joined with it.
    return std::unexpected("runner: could not start a thread: " +
                           std::string(cli::kind_text(error)));
  };
  // The thread holds Shared by reference, which stays valid because end joins both threads before
  // dropping shared_. If the second thread fails, the returned error destroys runner, and its end
  // joins the first.
  auto tab_follow = kit::start_joined(runner::tab_follow_thread, std::ref(*shared), options.poll);
  if (!tab_follow) return failed(tab_follow.error());
  runner.tab_follow_ = std::move(*tab_follow);
  auto chatgpt_follow = kit::start_joined(runner::chatgpt_follow_thread, std::ref(*shared));
  if (!chatgpt_follow) return failed(chatgpt_follow.error());
  runner.chatgpt_follow_ = std::move(*chatgpt_follow);
  return runner;
}

Runner::Runner(std::shared_ptr<runner::Shared> shared) : shared_(std::move(shared)) {}

Runner::Runner(Runner&& other) noexcept
    : shared_(std::move(other.shared_)),
      tab_follow_(std::move(other.tab_follow_)),
      chatgpt_follow_(std::move(other.chatgpt_follow_)) {}

// end runs first, so this runner's threads and watches are finished before the other's are taken.
Runner& Runner::operator=(Runner&& other) noexcept {
  if (this != &other) {
    end();
    shared_ = std::move(other.shared_);
    tab_follow_ = std::move(other.tab_follow_);
    chatgpt_follow_ = std::move(other.chatgpt_follow_);
  }
  return *this;
}

Runner::~Runner() { end(); }

void Runner::end() {
  // A moved-from runner has a null shared_, so its end does nothing.
  if (!shared_) return;
  // The followers first: nothing they do may reach a watch that is going.
  tab_follow_ = {};
  chatgpt_follow_ = {};
  shared_->end_watches();
  shared_.reset();
}

bool Runner::find_cli() { return shared_->find_cli(); }

}  // namespace velmora::runner
