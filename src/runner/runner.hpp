#pragma once
// The runner: carries out the core's effects against the companion CLI and the platform, owns
// what outlives one effect (the located CLI, the watch child and its generation, the sign-in,
// the last front line) and drives the two followers on threads of their own. Every result
// goes back to the core as an Event through the sink.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/cli_find.hpp"
#include "core/state.hpp"
#include "core/types.hpp"
#include "follow/follow.hpp"
#include "follow/front.hpp"
#include "follow/tabs.hpp"
#include "update/update.hpp"
#include "workflows/install.hpp"
#include "workflows/loginitem.hpp"

namespace velmora::runner {

// The outside world of the runner. Every object is shared and safe to use from any thread;
// only shell and updater may be null.
struct Doors {
  cli::Lookup lookup;  // where the CLI search looks; its home is also where logs are exported to
  std::shared_ptr<workflows::Shell> shell;  // null: installing is not supported here
  std::shared_ptr<workflows::LoginItem> login_item;
  std::shared_ptr<core::StateFile> state;
  std::shared_ptr<kit::Log> log;
  // Opens URLs, the desktop app, a folder: the arguments of the macOS "open" command.
  std::function<std::expected<void, std::error_code>(const std::vector<std::string>&)> open;
  std::shared_ptr<follow::FrontSource> front;
  std::shared_ptr<follow::TabScripts> tabs;
  std::shared_ptr<update::AppUpdater> updater;  // null: no update component
  std::shared_ptr<follow::FollowDoor> follow;
};

// The only way back to the core: thread-safe, never blocks.
using EventSink = std::function<void(core::Event)>;
// Called by the watch's reader before each status report goes to the sink: blocks while too many
// reports wait for the core, so a flooding child is slowed through its pipe instead of growing
// the app; it must stop blocking once the core takes no more (the Runner's end waits for the
// reader). Empty: no pacing.
using Pace = std::function<void()>;

struct Shared;

// The runner's timings. The defaults are the app's; tests shorten them.
struct Options {
  std::chrono::nanoseconds poll = std::chrono::milliseconds(500);  // tab polls while following
  std::chrono::nanoseconds first_line_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds grace = std::chrono::seconds(3);    // a stopped watch child's
  std::chrono::nanoseconds recheck = std::chrono::seconds(1);  // trust re-read after a change
};

class Runner {
 public:
  // Starts the two follow threads and registers the platform callbacks; fails only when a
  // thread cannot start.
  static std::expected<Runner, std::string> create(Doors doors, EventSink sink, Pace pace = {});
  static std::expected<Runner, std::string> create_with(Doors doors, EventSink sink,
                                                        runner::Options options, Pace pace = {});

  Runner(Runner&& other) noexcept;
  Runner& operator=(Runner&& other) noexcept;
  // Stops both follow threads and joins them, then stops every watch child and joins its reader
  // (a child that ignores its closed input is killed after the grace). A sign-in is not stopped
  // here, nor are the detached one-shot workers (kit/thread.hpp).
  ~Runner();

  // Searches for the CLI and keeps the outcome.
  bool find_cli();
  // Carries out one effect of the core; hands back Menu, Show, About, Quit and Relaunch.
  // Only one thread calls it.
  std::optional<core::Effect> run(core::Effect effect);
  // From hold_jobs on, the one-shot jobs that effects start (CLI runs, the install, the update's
  // check and install, the log export) wait; start_held_jobs begins them in the order they came.
  // The worker holds them while it applies one event's effects, so that their process starts do
  // not slow the effects after them (a watch's start).
  void hold_jobs();
  void start_held_jobs();

  // The shared state, for tests that look inside.
  const std::shared_ptr<runner::Shared>& shared() const { return shared_; }

 private:
  explicit Runner(std::shared_ptr<runner::Shared> shared);
  void end();

  std::shared_ptr<runner::Shared> shared_;
  std::jthread tab_follow_;
  std::jthread chatgpt_follow_;
};

}  // namespace velmora::runner
