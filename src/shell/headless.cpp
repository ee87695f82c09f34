/*
 * Records what a desktop would show, in a Drawn value that drawn() copies out, and runs a task
 * queue in place of an event loop. run() takes tasks on its own thread until exit() or restart()
 * sets an exit code. Other threads post() tasks, or call() them and wait, so the tray, window,
 * notice, end and command inputs all reach their hooks on that thread. The mutex guards the queue,
 * the exit state, Drawn, the failures, the early click and the hold flag. fail() makes an
 * operation return an error, and hold_tray_place() keeps a new tray from being placed until
 * place_tray().
 */
#include "shell/headless.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "log/error_output.hpp"
#include "shell/menu_text.hpp"

namespace velmora::shell {

// A later call for the same operation replaces the earlier one, and empty text only clears it:
// after fail("show", "x") then fail("show", ""), show succeeds again.
void HeadlessDesktop::fail(const std::string& operation, const std::string& text) {
  std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const auto& f) { return f.first == operation; });
  if (!text.empty()) failures_.emplace_back(operation, text);
}

Result HeadlessDesktop::failure(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  for (const auto& [op, text] : failures_) {
    if (op == operation) return std::unexpected(text);
  }
  return {};
}

void HeadlessDesktop::click_during_tray_creation(const std::string& id) {
  std::lock_guard lock(mutex_);
  early_click_ = id;
}

void HeadlessDesktop::hold_tray_place() {
  std::lock_guard lock(mutex_);
  hold_place_ = true;
}

// The callback is taken out under the lock but called outside it, and only once: a second call
// finds it empty and returns false.
bool HeadlessDesktop::place_tray() {
  std::function<void()> placed;
  {
    std::lock_guard lock(mutex_);
    placed = std::exchange(tray_.on_placed, nullptr);
  }
  if (!placed) return false;
  placed();
  return true;
}

void HeadlessDesktop::set_command_router(CommandRouter router) { router_ = std::move(router); }
void HeadlessDesktop::set_window_hook(WindowHook hook) { window_hook_ = std::move(hook); }
void HeadlessDesktop::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
void HeadlessDesktop::set_notice_hook(NoticeHook hook) { notice_hook_ = std::move(hook); }
void HeadlessDesktop::set_end_hook(EndHook hook) { end_hook_ = std::move(hook); }
void HeadlessDesktop::set_loop_end_hook(LoopEndHook hook) { loop_end_hook_ = std::move(hook); }
void HeadlessDesktop::set_display_lost_hook(DisplayLostHook hook) { lost_hook_ = std::move(hook); }

Result HeadlessDesktop::build(const Config& config) {
  // failure() holds an error when one was set, so !failed means this call fails with it.
  if (auto failed = failure("build"); !failed) return failed;
  config_ = config;
  return {};
}

void HeadlessDesktop::set_accessory() {}

int HeadlessDesktop::run() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    drawn_.window_exists = true;
  }
  // Stays 1 when setup fails, since no exit code is ever read then.
  int code = 1;
  if (auto ready = setup_hook_ ? setup_hook_() : Result{}; !ready) {
    log::standard_error().line("Velmora could not start: setup failed: " + ready.error());
  } else {
    std::unique_lock lock(mutex_);
    while (!exit_) {
      wake_.wait(lock, [&] { return exit_ || !tasks_.empty(); });
      // An exit code wins over queued tasks; the tasks still queued are dropped below.
      if (exit_) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is let go while a task runs, so the task itself may post, exit or read drawn().
      lock.unlock();
      task();
      lock.lock();
    }
    code = *exit_;
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    tasks_.clear();
  }
  // Exchanged out, so it runs at most once and is no longer held after this run.
  if (loop_end_hook_) std::exchange(loop_end_hook_, nullptr)();
  return code;
}

bool HeadlessDesktop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Refused once an exit code is set or the loop has ended, so a task never sits in a queue that
    // nothing will run.
    if (ended_ || exit_) return false;
    tasks_.push_back(std::move(task));
    // The highest length the queue has reached, kept across the whole run.
    drawn_.most_queued = std::max(drawn_.most_queued, tasks_.size());
  }
  wake_.notify_one();
  return true;
}

Result HeadlessDesktop::create_tray(TrayOptions options) {
  if (auto failed = failure("create_tray"); !failed) return failed;
  std::lock_guard lock(mutex_);
  drawn_.has_tray = true;
  drawn_.tray_id = options.id;
  drawn_.tooltip = options.tooltip;
  drawn_.icon_width = options.width;
  drawn_.icon_height = options.height;
  drawn_.icon_rgba = options.rgba;
  tray_ = std::move(options);
  // A click set with click_during_tray_creation reaches the menu callback while the tray is being
  // made, before it is placed.
  if (!early_click_.empty() && tray_.on_menu) tray_.on_menu(early_click_);
  // Held: on_placed stays in tray_ until place_tray() calls it.
  if (hold_place_) return {};
  // No desktop to wait for: the item is placed as it is made.
  if (auto placed = std::exchange(tray_.on_placed, nullptr)) placed();
  return {};
}

bool HeadlessDesktop::has_tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return drawn_.has_tray && drawn_.tray_id == id;
}

Result HeadlessDesktop::set_tray_menu(std::string_view id, const std::vector<MenuEntry>& entries) {
  if (auto failed = failure("set_tray_menu"); !failed) return failed;
  // The labels as the GTK tray shows them, and its line on what it changed.
  std::vector<MenuEntry> drawable = entries;
  // Changes the labels in place; notes_ then decides whether that change gives a line for the
  // notice hook.
  const auto changed = make_drawable(drawable);
  {
    std::lock_guard lock(mutex_);
    if (!drawn_.has_tray || drawn_.tray_id != id) return std::unexpected("no such tray");
    drawn_.menu = std::move(drawable);
    ++drawn_.menus_set;
  }
  const auto note = notes_.next(changed);
  if (note && notice_hook_) notice_hook_(Source::Drawing, *note);
  return {};
}

bool HeadlessDesktop::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // Only the window labelled "main" exists, and only once run() has started.
  return drawn_.window_exists && label == "main";
}

Result HeadlessDesktop::emit(std::string_view label, std::string_view event,
                             const kit::JsonText& payload) {
  if (auto failed = failure("emit"); !failed) return failed;
  // Checked before this method takes the lock, because has_window takes it too.
  if (!has_window(label)) return std::unexpected("no such window");
  std::lock_guard lock(mutex_);
  drawn_.emitted.emplace_back(std::string(event), payload.text());
  return {};
}

Result HeadlessDesktop::hide(std::string_view label) {
  if (auto failed = failure("hide"); !failed) return failed;
  if (!has_window(label)) return std::unexpected("no such window");
  std::lock_guard lock(mutex_);
  drawn_.window_visible = false;
  ++drawn_.hides;
  return {};
}

Result HeadlessDesktop::show(std::string_view label, Origin origin) {
  if (auto failed = failure("show"); !failed) return failed;
  if (!has_window(label)) return std::unexpected("no such window");
  std::lock_guard lock(mutex_);
  drawn_.window_visible = true;
  ++drawn_.shows;
  drawn_.show_origins.push_back(origin);
  return {};
}

Result HeadlessDesktop::focus(std::string_view label, Origin) {
  if (auto failed = failure("focus"); !failed) return failed;
  if (!has_window(label)) return std::unexpected("no such window");
  std::lock_guard lock(mutex_);
  ++drawn_.focuses;
  return {};
}

void HeadlessDesktop::about(const std::optional<std::string>& credits) {
  std::lock_guard lock(mutex_);
  drawn_.about.push_back(credits);
}

void HeadlessDesktop::withdraw() {
  std::lock_guard lock(mutex_);
  drawn_.withdrawn = true;
  drawn_.window_visible = false;
}

void HeadlessDesktop::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_) return;
    exit_ = code;
    drawn_.exit_code = code;
  }
  wake_.notify_one();
}

void HeadlessDesktop::restart() {
  {
    std::lock_guard lock(mutex_);
    if (exit_) return;
    // A restart ends the loop with code 0, told apart from an exit only by drawn_.restarted.
    exit_ = 0;
    drawn_.restarted = true;
  }
  wake_.notify_one();
}

HeadlessDesktop::Drawn HeadlessDesktop::drawn() const {
  std::lock_guard lock(mutex_);
  return drawn_;
}

// Blocks until the loop has run fn, so it must not be called from the loop's own thread, where the
// task could never run and get() would never return.
bool HeadlessDesktop::call(const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([fn, done] {
        fn();
        done->set_value();
      })) {
    return false;
  }
  // A loop that ends before it reaches the task drops it: the promise then breaks.
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

bool HeadlessDesktop::click(const std::string& id) {
  // Runs on the loop's thread, where the tray's callbacks are also called during create_tray.
  return call([this, id] {
    if (tray_.on_menu) tray_.on_menu(id);
  });
}

bool HeadlessDesktop::press_tray(TrayEvent event) {
  return call([this, event] {
    if (tray_.on_tray) tray_.on_tray(event);
  });
}

bool HeadlessDesktop::close_window() {
  return call([this] {
    if (window_hook_) window_hook_("main", WindowEvent::CloseRequested);
  });
}

bool HeadlessDesktop::notice(const std::string& text, Source source) {
  return call([this, text, source] {
    if (notice_hook_) notice_hook_(source, text);
  });
}

bool HeadlessDesktop::request_end() {
  return call([this] {
    if (end_hook_) {
      end_hook_();
    } else {
      exit(0);
    }
  });
}

std::optional<CommandAnswer> HeadlessDesktop::command(const std::string& name,
                                                      const nlohmann::json& args) {
  std::optional<CommandAnswer> answer;
  // answer is captured by reference, which holds because call waits for the task to finish.
  bool ran = call([&] {
    // Names with the shell: prefix are answered here and never reach the router; shell:close
    // closes the window as its close button would and answers null.
    if (name.starts_with("shell:")) {
      if (name == "shell:close") {
        if (window_hook_) window_hook_("main", WindowEvent::CloseRequested);
        answer = CommandAnswer(kit::JsonText::null());
      } else {
        answer = CommandAnswer(std::unexpected("unknown shell operation: " + name));
      }
      return;
    }
    std::optional<CommandAnswer> routed;
    // When args cannot be made into JSON text, or there is no router, the command is answered as
    // unknown.
    const auto text = kit::JsonText::of(args.dump());
    if (router_ && text) routed = router_(name, *text);
    answer =
        routed ? std::move(*routed) : CommandAnswer(std::unexpected("unknown command: " + name));
  });
  // The loop ended or had an exit code before it ran the command: there is no answer at all, not
  // an error answer.
  if (!ran) return std::nullopt;
  return answer;
}

}  // namespace velmora::shell
