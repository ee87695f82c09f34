#pragma once
// Inside the runner: its shared state and the pieces its source files share.
//
// Lock order: the watch lock first; inside it the generation lock, the front-feed lock, the
// tab lock or the ChatGPT lock; inside the generation lock the tab lock or the ChatGPT lock,
// never both at once. The CLI lock and the login lock are taken alone (a sign-in's killer slot
// may follow the login lock). Nothing is taken inside the front-feed, tab or ChatGPT lock
// except the log's own. No platform call, CLI run or sink call is made under the tab or ChatGPT
// lock; watch events go to the sink under the generation lock, so none of a replaced watch
// gets through. A follower's condition variable is notified after its lock is released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/velmora_cli.hpp"
#include "runner/runner.hpp"
#include "runner/watch.hpp"
#include "workflows/account.hpp"

namespace velmora::runner {

using SteadyClock = std::chrono::steady_clock;

struct TabState {
  follow::TabFollow follow;
  bool stop = false;
  // Times the thread went to sleep with nothing to do: tests wait on it to see it settled.
  std::uint64_t idle = 0;
};

struct Tabs {
  std::condition_variable cond;
  std::mutex mutex;
  TabState state;  // guarded by mutex
};

struct ChatgptState {
  std::optional<std::uint64_t> observe_request;
  follow::ChatgptFollow follow;
  bool ask_ax = false;
  bool check_installed = false;
  std::optional<SteadyClock::time_point> recheck_at;
  bool stop_observer = false;
  bool quit = false;
  std::uint64_t idle = 0;  // as TabState::idle

  // The observe rule on the follower's flags, turned into requests for the ChatGPT thread.
  void observe_rule();
};

struct Chatgpt {
  explicit Chatgpt(std::chrono::nanoseconds recheck) : recheck(recheck) {}
  std::condition_variable cond;
  std::mutex mutex;
  ChatgptState state;  // guarded by mutex
  const std::chrono::nanoseconds recheck;
};

struct Generation {
  std::mutex mutex;
  std::uint64_t value = 0;  // guarded by mutex
};

// The watch's handlers reach it through a weak reference: the Runner joins every reader before it
// lets go, so a reader never holds the last reference.
struct Shared : std::enable_shared_from_this<Shared> {
  Shared(Doors doors, EventSink sink, Pace pace, Options options);

  const Doors doors;
  const std::shared_ptr<const EventSink> sink;
  const std::shared_ptr<const Pace> pace;
  const Options options;

  std::mutex cli_mutex;
  std::shared_ptr<cli::VelmoraCli> located_cli;  // guarded by cli_mutex

  std::mutex watch_mutex;
  std::optional<Watch> watch;  // guarded by watch_mutex
  // Replaced and stopped watches whose readers have not ended yet; guarded by watch_mutex.
  std::list<Watch> stopped;

  const std::shared_ptr<Generation> watch_generation = std::make_shared<Generation>();

  // A one-shot job: the work for a detached thread, and the core's answer when no thread can be
  // had (given the error's text).
  struct Job {
    std::move_only_function<void()> work;
    std::move_only_function<void(const std::string&)> no_thread;
  };
  // Jobs started while the worker applies a batch of effects, begun at its end (Runner::
  // hold_jobs); only the thread that runs the effects touches these.
  bool holding_jobs = false;
  std::vector<Job> held_jobs;

  std::mutex login_mutex;
  std::optional<workflows::Login> login;  // guarded by login_mutex

  std::mutex front_mutex;        // taken only under watch_mutex
  follow::FrontFeed front_feed;  // guarded by front_mutex

  const std::shared_ptr<Tabs> tabs = std::make_shared<Tabs>();
  const std::shared_ptr<Chatgpt> chatgpt;

  void send(core::Event event) const { (*sink)(std::move(event)); }

  // A fresh search; the outcome replaces the located CLI.
  bool find_cli();
  // The located CLI, a reference of the caller's own.
  std::shared_ptr<cli::VelmoraCli> cli();
  // The same, but without one the core hears at once that there is none.
  std::shared_ptr<cli::VelmoraCli> cli_or_answer();
  // Runs the opener; a failure is one log line under the label what.
  void open(const std::vector<std::string>& args, std::string_view what);
  // A window-title report of the observation of that generation.
  void heard(std::uint64_t generation, const follow::Heard& heard);

  void spawn_watch();
  void stop_watch();
  // Under watch_mutex: stops the running watch and keeps it until its reader has ended; lets go
  // of those that have.
  void retire_watch();
  // Stops every watch child, then waits for their readers (the Runner's end).
  void end_watches();
  void write_watch(std::string_view line);
  void run_login();
  void cancel_login();
  // Starts the job on a detached thread, or holds it until the batch of effects ends.
  void start_job(Job job);
  void begin_job(Job job) const;
};

// The follow threads (owned by the Runner: a stop request ends them) and the platform callbacks
// (runner_follow.cpp).
void tab_follow_thread(const std::stop_token& stop, Shared& shared, std::chrono::nanoseconds poll);
void chatgpt_follow_thread(const std::stop_token& stop, Shared& shared);
void on_front_app(const std::weak_ptr<Shared>& weak, std::string_view bundle_id);
void on_trust_change(const std::weak_ptr<Shared>& weak);

// The two handlers of the watch started under generation (runner_follow.cpp).
watch::OnEvent on_watch_event(std::weak_ptr<Shared> runner, std::uint64_t generation);
watch::OnSelect on_select_request(std::weak_ptr<Shared> runner, std::uint64_t generation);

// Whether the watch runs, for both followers: each under its own lock in turn, each thread
// woken after. A watch that starts or stops is never attached.
void set_watch_running(Tabs& tabs, Chatgpt& chatgpt, bool running);

}  // namespace velmora::runner
