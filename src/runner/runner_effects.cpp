// Carrying out the core's effects. The quick ones run on the calling (worker) thread; whatever
// runs the CLI to its end, installs, updates or exports gets a detached thread of its own and
// answers through the sink when it ends.

#include <thread>
#include <type_traits>

#include "kit/overloaded.hpp"
#include "kit/thread.hpp"
#include "runner/runner_shared.hpp"
#include "workflows/desktop.hpp"
#include "workflows/logs.hpp"

namespace velmora::runner {

using core::Effect;
using core::Event;
using core::LoginEvent;

namespace {

// The time limit for the "start --if-down" run of the CLI.
constexpr auto start_limit = std::chrono::seconds(90);
// Passed to login_within as its window, along with login_grace.
constexpr auto login_window = std::chrono::seconds(600);
constexpr auto login_grace = std::chrono::seconds(60);

// With a located CLI, work runs on a worker with the sink and that CLI; without one the core
// hears at once that there is none.
template <class Work>
void with_cli(Shared& shared, Work work, Event failed) {
  // With no CLI, cli_or_answer has already sent CliFound false, so no worker starts.
  auto located = shared.cli_or_answer();
  if (!located) return;
  // The work captures the located pointer, so its CLI stays alive even if a later search replaces
  // it. The failed event is sent only when no thread can be started.
  shared.start_job(
      {[sink = shared.sink, located, work = std::move(work)] { work(*sink, *located); },
       [sink = shared.sink, failed = std::move(failed)](const std::string&) mutable {
         (*sink)(std::move(failed));
       }});
}

template <class Work>
void with_updater(Shared& shared, Work work, Event failed) {
  // Without an updater, no worker starts and the core hears at once an UpdateFound that carries
  // nothing.
  if (!shared.doors.updater) {
    shared.send(Event{Event::UpdateFound{}});
    return;
  }
  shared.start_job({[sink = shared.sink, updater = shared.doors.updater, work = std::move(work)] {
                      work(*sink, *updater);
                    },
                    [sink = shared.sink, failed = std::move(failed)](const std::string&) mutable {
                      (*sink)(std::move(failed));
                    }});
}

// Takes the shared pointer itself because the job calls back into Shared (find_cli, send) and must
// keep it alive after the runner ends.
void install_cli(const std::shared_ptr<Shared>& shared) {
  shared->start_job({[shared] {
                       // The missing shell is answered from the worker too, so the core always
                       // hears Installed asynchronously.
                       if (!shared->doors.shell) {
                         shared->send(Event{Event::Installed{false, {"Not supported here."}}});
                         return;
                       }
                       // The installer gets a way to search for the CLI again and a reporter that
                       // forwards each phrase to the core as an InstallStep.
                       const auto installed = workflows::install::install(
                           *shared->doors.shell, *shared->doors.log,
                           [&] { return shared->find_cli(); },
                           [&](std::string_view phrase) {
                             shared->send(Event{Event::InstallStep{std::string(phrase)}});
                           });
                       if (installed) {
                         shared->send(Event{Event::Installed{true, {}}});
                       } else {
                         shared->send(Event{Event::Installed{false, installed.error()}});
                       }
                     },
                     [sink = shared->sink](const std::string& why) {
                       (*sink)(Event{Event::Installed{false, {why}}});
                     }});
}

// This runs on the calling thread. login_item is not one of the doors that may be null.
void register_login_item(Shared& shared) {
  const auto registered = shared.doors.login_item->register_();
  if (registered) {
    shared.doors.log->line("login item: registered");
  } else {
    shared.doors.log->line("login item: not registered: " + registered.error());
  }
  shared.send(Event{Event::LoginItemRegistered{registered.has_value()}});
}

void start_device(Shared& shared) {
  with_cli(
      shared,
      [](const EventSink& sink, const cli::Cli& cli) {
        const auto output = cli.run({"start", "--if-down"}, start_limit);
        // Success needs an output, exit code 0 and no timeout. For example, code 0 after a timeout
        // still counts as not started.
        const bool ok = output && output->code == 0 && !output->timed_out;
        sink(Event{Event::Started{ok}});
      },
      Event{Event::Started{false}});
}

void check_signed_in(Shared& shared) {
  with_cli(
      shared,
      [](const EventSink& sink, const cli::Cli& cli) {
        sink(Event{Event::SignedInStatus{workflows::auth_status(cli)}});
      },
      Event{Event::SignedInStatus{}});
}

void check_cli_version(Shared& shared) {
  with_cli(
      shared,
      [](const EventSink& sink, const cli::Cli& cli) {
        sink(Event{Event::CliVersion{cli::version(cli)}});
      },
      Event{Event::CliVersion{}});
}

void check_update(Shared& shared) {
  with_updater(
      shared,
      [](const EventSink& sink, update::AppUpdater& updater) {
        auto found = updater.check();
        if (found) {
          sink(Event{Event::UpdateFound{std::move(*found)}});
        } else {
          sink(Event{Event::UpdateFailed{found.error()}});
        }
      },
      Event{Event::UpdateFailed{core::UpdateFailure::Check}});
}

void install_update(Shared& shared) {
  with_updater(
      shared,
      [](const EventSink& sink, update::AppUpdater& updater) {
        const auto installed = updater.install();
        if (installed) {
          sink(Event{Event::UpdateInstalled{}});
        } else {
          sink(Event{Event::UpdateFailed{installed.error()}});
        }
      },
      Event{Event::UpdateFailed{core::UpdateFailure::Install}});
}

void export_logs(Shared& shared) {
  // Uses cli, not cli_or_answer, so a missing CLI is answered as a failed export rather than with
  // CliFound.
  const auto located = shared.cli();
  const Event failed{Event::LogsExported{std::unexpected(core::ExportFailure::NoAnswer)}};
  if (!located) {
    shared.send(failed);
    return;
  }
  // home is captured by value, so the worker needs nothing from Shared.
  shared.start_job({[sink = shared.sink, located, home = shared.doors.lookup.home] {
                      (*sink)(
                          Event{Event::LogsExported{workflows::logs::export_logs(*located, home)}});
                    },
                    [sink = shared.sink, failed](const std::string&) { (*sink)(failed); }});
}

void set_sound(Shared& shared, bool on) {
  // on true means muted false. If no watch runs, write_watch drops the line.
  shared.write_watch(on ? R"({"muted":false})" : R"({"muted":true})");
}

void set_notify(Shared& shared, bool you) {
  // you true asks for "you", anything else for "full". Like sound, the line is lost when no watch
  // runs.
  shared.write_watch(you ? R"({"notify":"you"})" : R"({"notify":"full"})");
}

void open_desktop_app(Shared& shared) {
  shared.open({"-b", std::string(workflows::desktop::app_id)}, "desktop app");
}

void reveal(Shared& shared, const std::string& path) {
  shared.open(workflows::desktop::reveal_args("macos", path), "logs");
}

void open_accessibility_settings(Shared& shared) {
  shared.open({std::string(workflows::desktop::accessibility_settings)}, "accessibility settings");
}

// A failed save is only logged; no event reaches the core.
void save(Shared& shared, const core::Saved& saved) {
  if (const auto written = shared.doors.state->save(saved); !written) {
    shared.doors.log->line("state: could not save: " + written.error().text);
  }
}

}  // namespace

// holding_jobs and held_jobs are used only from the thread that runs effects and holds or starts
// jobs, so they take no lock.
void Shared::start_job(Job job) {
  if (holding_jobs) {
    held_jobs.push_back(std::move(job));
    return;
  }
  begin_job(std::move(job));
}

// start_detached reports an error code, which is empty on success.
void Shared::begin_job(Job job) const {
  const auto error = kit::start_detached(std::move(job.work));
  if (!error) return;
  // The core still hears an answer, as when the work itself fails.
  std::string why(cli::kind_text(error));
  doors.log->line("runner: could not start a thread: " + why);
  job.no_thread(why);
}

void Runner::hold_jobs() { shared_->holding_jobs = true; }

// The flag is cleared and the list emptied before any job starts, so the held jobs begin once
// each, in the order they were pushed.
void Runner::start_held_jobs() {
  shared_->holding_jobs = false;
  auto jobs = std::exchange(shared_->held_jobs, {});
  for (auto& job : jobs) shared_->begin_job(std::move(job));
}

std::shared_ptr<cli::VelmoraCli> Shared::cli_or_answer() {
  auto located = cli();
  if (!located) send(Event{Event::CliFound{false}});
  return located;
}

// Locks are taken in the order watch_mutex, then the generation mutex, then each follower's mutex
// inside set_watch_running.
void Shared::spawn_watch() {
  const auto located = cli_or_answer();
  if (!located) return;
  std::unique_lock watch_lock(watch_mutex);
  std::uint64_t generation = 0;
  {
    // From here on every report of the watch being replaced is stale and dropped.
    std::lock_guard generation_lock(watch_generation->mutex);
    // For example, going from 3 to 4 makes every report of the watch tagged 3 stale, while the
    // callbacks built below carry 4.
    generation = ++watch_generation->value;
    set_watch_running(*tabs, *chatgpt, true);
  }
  // The running child, if any, is stopped and kept in stopped until its reader ends.
  retire_watch();
  auto started = spawn_watch_within(
      *located, doors.log, on_watch_event(weak_from_this(), generation),
      on_select_request(weak_from_this(), generation), options.first_line_limit, options.grace);
  if (started) {
    {
      std::lock_guard front_lock(front_mutex);
      // The new watch gets the last front line at once instead of waiting for the next change of
      // application. front_mutex is taken inside watch_mutex.
      if (front_feed.last) started->front(*front_feed.last);
    }
    watch.emplace(std::move(*started));
    return;
  }
  // The followers and the sink are reached only after the watch lock is released.
  watch_lock.unlock();
  set_watch_running(*tabs, *chatgpt, false);
  // A missing file means the CLI is gone, so the core hears CliFound false. Any other start error
  // ends the watch.
  if (started.error() == std::errc::no_such_file_or_directory) {
    send(Event{Event::CliFound{false}});
  } else {
    send(Event{Event::WatchEnded{}});
  }
}

void Shared::stop_watch() {
  {
    std::lock_guard lock(watch_mutex);
    // With no watch, the followers are left untouched.
    if (!watch) return;
    // The generation stays: the stopped child's last reports and its end still reach the core.
    retire_watch();
  }
  set_watch_running(*tabs, *chatgpt, false);
}

// Called with watch_mutex held.
void Shared::retire_watch() {
  // Never waits: a handle is dropped only once its reader has ended.
  std::erase_if(stopped, [](const Watch& old) { return old.ended(); });
  if (!watch) return;
  watch->stop();
  // The stopped handle is kept so its reader can still deliver the child's last reports.
  stopped.push_back(std::move(*watch));
  watch.reset();
}

void Shared::end_watches() {
  std::list<Watch> going;
  {
    std::lock_guard lock(watch_mutex);
    // stopped and watch are emptied under the lock. Stopping each child happens after the lock is
    // released.
    going.swap(stopped);
    if (watch) going.push_back(std::move(*watch));
    watch.reset();
  }
  // Every child is told to stop before any reader is waited for.
  for (Watch& each : going) each.stop();
}

void Shared::write_watch(std::string_view line) {
  std::lock_guard lock(watch_mutex);
  if (watch) watch->write(line);
}

// A sign-in still running is taken out and cancelled before the new one starts, so at most one is
// kept in login.
void Shared::run_login() {
  const auto located = cli_or_answer();
  if (!located) return;
  std::unique_lock lock(login_mutex);
  if (login) {
    const workflows::Login old = std::move(*login);
    login.reset();
    old.cancel();
  }
  auto started = workflows::login_within(
      *located, doors.log,
      [sink = sink](LoginEvent event) { (*sink)(Event{Event::Login{std::move(event)}}); },
      login_window, login_grace);
  if (started) {
    login.emplace(std::move(*started));
    return;
  }
  // The failure is reported as a finished login carrying the did_not_finish text, sent after the
  // lock is released.
  lock.unlock();
  send(Event{
      Event::Login{LoginEvent{LoginEvent::Done{std::string(workflows::account::did_not_finish)}}}});
}

// The login is moved out under the lock and cancelled after it is released; with none running,
// this does nothing.
void Shared::cancel_login() {
  std::optional<workflows::Login> taken;
  {
    std::lock_guard lock(login_mutex);
    taken = std::move(login);
    login.reset();
  }
  if (taken) taken->cancel();
}

// Every consumed effect returns nullopt. The effects that set consumed to false are returned
// unchanged for the main thread.
std::optional<Effect> Runner::run(Effect effect) {
  runner::Shared& shared = *shared_;
  bool consumed = true;
  // InstallCli receives shared_, the pointer, because its job must own Shared; every other effect
  // uses the reference.
  std::visit(
      kit::Overloaded{
          [&](Effect::FindCli&) { shared.send(Event{Event::CliFound{shared.find_cli()}}); },
          [&](Effect::StartWatch&) { shared.spawn_watch(); },
          [&](Effect::StopWatch&) { shared.stop_watch(); },
          [&](Effect::StartDevice&) { runner::start_device(shared); },
          [&](Effect::InstallCli&) { runner::install_cli(shared_); },
          [&](Effect::CheckSignedIn&) { runner::check_signed_in(shared); },
          [&](Effect::CheckCliVersion&) { runner::check_cli_version(shared); },
          [&](Effect::SignIn&) { shared.run_login(); },
          [&](Effect::CancelSignIn&) { shared.cancel_login(); },
          [&](Effect::Sound& sound) { runner::set_sound(shared, sound.on); },
          [&](Effect::Notify& notify) { runner::set_notify(shared, notify.you); },
          [&](Effect::OpenUrl& open) { shared.open({open.url}, "browser"); },
          [&](Effect::OpenDesktopApp&) { runner::open_desktop_app(shared); },
          [&](Effect::RegisterLoginItem&) { runner::register_login_item(shared); },
          [&](Effect::Save& save) { runner::save(shared, save.saved); },
          [&](Effect::Log& log) { shared.doors.log->line(log.line); },
          [&](Effect::CheckUpdate&) { runner::check_update(shared); },
          [&](Effect::InstallUpdate&) { runner::install_update(shared); },
          [&](Effect::ExportLogs&) { runner::export_logs(shared); },
          [&](Effect::Reveal& reveal) { runner::reveal(shared, reveal.path); },
          [&](Effect::PromptAccessibility&) { shared.doors.follow->prompt(); },
          [&](Effect::OpenAccessibilitySettings&) { runner::open_accessibility_settings(shared); },
          // The UI effects are the main thread's: handed back as they came.
          [&](Effect::Menu&) { consumed = false; },
          [&](Effect::Show&) { consumed = false; },
          [&](Effect::About&) { consumed = false; },
          [&](Effect::Quit&) { consumed = false; },
          [&](Effect::Relaunch&) { consumed = false; },
      },
      effect.value);
  if (consumed) return std::nullopt;
  return effect;
}

}  // namespace velmora::runner
