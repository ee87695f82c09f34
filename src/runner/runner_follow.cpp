// The runner's side of the followers: the tab and ChatGPT threads, the platform callbacks and
// the handlers through which every watch reports. The followers decide; this does their I/O,
// always with the follower locks released.

#include "runner/runner_shared.hpp"

namespace velmora::runner {

namespace {

void write_lines(kit::Log& log, const std::vector<std::string>& lines) {
  for (const auto& line : lines) log.line(line);
}

// What the tab thread does next.
struct TabJob {
  enum class Kind { Write, End, Select, Poll };
  Kind kind = Kind::End;
  std::vector<std::string> lines;                 // Write
  follow::TabSelect select;                       // Select
  bool in_front = false;                          // Select
  follow::TabApp app = follow::TabApp::Terminal;  // Poll
};

// Waits for the next job: queued log lines first, then the end, then a select request, then a
// poll that is due while following.
TabJob next_tab_job(Tabs& tabs, std::chrono::nanoseconds poll,
                    const std::optional<SteadyClock::time_point>& last_poll) {
  TabJob job;
  std::unique_lock lock(tabs.mutex);
  for (;;) {
    follow::TabFollow& follow = tabs.state.follow;
    if (!follow.lines.empty()) {
      job.kind = TabJob::Kind::Write;
      job.lines = std::exchange(follow.lines, {});
      return job;
    }
    if (tabs.state.stop) return job;
    const auto now = SteadyClock::now();
    if (auto request = follow.next_select(now)) {
      job.kind = TabJob::Kind::Select;
      job.select = std::move(request->first);
      job.in_front = request->second;
      return job;
    }
    if (const auto app = follow.followed()) {
      if (!last_poll || now - *last_poll >= poll) {
        job.kind = TabJob::Kind::Poll;
        job.app = *app;
        return job;
      }
      tabs.cond.wait_until(lock, *last_poll + poll);
      continue;
    }
    ++tabs.state.idle;
    tabs.cond.wait(lock);
  }
}

void select_tab(Shared& shared, const follow::TabSelect& select, bool in_front) {
  follow::TabScripts& scripts = *shared.doors.tabs;
  if (!scripts.running(select.app)) return;
  const follow::SelectResult result = select.raise
                                          ? scripts.focus_tty(select.app, select.tty)
                                          : scripts.select_tty(select.app, select.tty, in_front);
  follow::Out out;
  {
    std::lock_guard lock(shared.tabs->mutex);
    out = shared.tabs->state.follow.selected(select.app, result);
  }
  write_lines(*shared.doors.log, out.lines);
}

void poll_tab(Shared& shared, follow::TabApp app, std::uint64_t seconds) {
  follow::TabScripts& scripts = *shared.doors.tabs;
  if (!scripts.running(app)) return;
  const follow::TtyResult result = scripts.selected_tty(app);
  follow::Out out;
  {
    std::lock_guard watch_lock(shared.watch_mutex);
    {
      std::lock_guard tab_lock(shared.tabs->mutex);
      out = shared.tabs->state.follow.polled(app, result, seconds);
    }
    if (out.line && shared.watch) shared.watch->tab(*out.line);
  }
  write_lines(*shared.doors.log, out.lines);
}

// A status report's "attached", for both followers; a rising edge asks the ChatGPT thread to
// look again whether ChatGPT is installed. A report that changes nothing wakes neither thread:
// most reports repeat the last one, and a wake per report would cost more than the report.
void set_attached(Tabs& tabs, Chatgpt& chatgpt, bool attached) {
  bool changed = false;
  {
    std::lock_guard lock(tabs.mutex);
    follow::TabFollow& follow = tabs.state.follow;
    const std::size_t queued = follow.lines.size();
    changed = follow.attached != attached;
    follow.attached = attached;
    follow.restart();
    changed = changed || follow.lines.size() != queued;
  }
  if (changed) tabs.cond.notify_one();
  {
    std::lock_guard lock(chatgpt.mutex);
    ChatgptState& state = chatgpt.state;
    changed = state.follow.attached != attached;
    if (attached && !state.follow.attached) state.check_installed = true;
    state.follow.attached = attached;
    state.observe_rule();
  }
  if (changed) chatgpt.cond.notify_one();
}

struct WatchEvents {
  std::weak_ptr<Shared> runner;
  std::uint64_t generation;

  void operator()(core::Event event) const {
    const auto shared = runner.lock();
    if (!shared) return;
    // Waited for before the generation lock: a start that moves the counter on must never wait
    // behind a reader that waits for the core.
    if (*shared->pace && std::holds_alternative<core::Event::Status>(event.value)) {
      (*shared->pace)();
    }
    // Held to the hand-off: a start that has moved the counter on waits for this event to be
    // through, and from then on nothing of this watch gets past the comparison.
    Generation& counter = *shared->watch_generation;
    std::lock_guard lock(counter.mutex);
    if (counter.value != generation) return;
    if (const auto* status = std::get_if<core::Event::Status>(&event.value)) {
      set_attached(*shared->tabs, *shared->chatgpt, status->status.attached);
    } else if (std::holds_alternative<core::Event::WatchEnded>(event.value)) {
      set_watch_running(*shared->tabs, *shared->chatgpt, false);
    }
    shared->send(std::move(event));
  }
};

struct SelectRequests {
  std::weak_ptr<Shared> runner;
  std::uint64_t generation;

  void operator()(follow::TabSelect select) const {
    const auto shared = runner.lock();
    if (!shared) return;
    Generation& counter = *shared->watch_generation;
    Tabs& tabs = *shared->tabs;
    std::lock_guard lock(counter.mutex);
    if (counter.value != generation) return;
    {
      std::lock_guard tab_lock(tabs.mutex);
      follow::TabFollow& follow = tabs.state.follow;
      // A newer request replaces one still pending, unanswered.
      if (!follow.is_off(select.app)) {
        follow.pending = follow::TabFollow::Pending{std::move(select), SteadyClock::now()};
      }
    }
    tabs.cond.notify_one();
  }
};

}  // namespace

watch::OnEvent on_watch_event(std::weak_ptr<Shared> runner, std::uint64_t generation) {
  return WatchEvents{std::move(runner), generation};
}

watch::OnSelect on_select_request(std::weak_ptr<Shared> runner, std::uint64_t generation) {
  return SelectRequests{std::move(runner), generation};
}

void tab_follow_thread(const std::stop_token& stop, Shared& shared, std::chrono::nanoseconds poll) {
  Tabs& tabs = *shared.tabs;
  const std::stop_callback on_stop(stop, [&tabs] {
    {
      std::lock_guard lock(tabs.mutex);
      tabs.state.stop = true;
    }
    tabs.cond.notify_one();
  });
  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> last_poll;
  for (;;) {
    TabJob job = next_tab_job(tabs, poll, last_poll);
    switch (job.kind) {
      case TabJob::Kind::End:
        return;
      case TabJob::Kind::Write:
        write_lines(*shared.doors.log, job.lines);
        break;
      case TabJob::Kind::Select:
        select_tab(shared, job.select, job.in_front);
        break;
      case TabJob::Kind::Poll: {
        const auto now = SteadyClock::now();
        last_poll = now;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started);
        poll_tab(shared, job.app, static_cast<std::uint64_t>(seconds.count()));
        break;
      }
    }
  }
}

void chatgpt_follow_thread(const std::stop_token& stop, Shared& shared) {
  Chatgpt& chatgpt = *shared.chatgpt;
  const std::stop_callback on_stop(stop, [&chatgpt] {
    {
      std::lock_guard lock(chatgpt.mutex);
      chatgpt.state.quit = true;
    }
    chatgpt.cond.notify_one();
  });
  follow::FollowDoor& door = *shared.doors.follow;
  const std::weak_ptr<Shared> weak = shared.weak_from_this();
  std::unique_ptr<follow::ObservationGuard> guard;
  std::pair<bool, bool> sent{false, false};  // (trusted, installed) last told to the core
  std::unique_lock lock(chatgpt.mutex);
  // Asks the platform with the lock released, then stores the answer and applies the rule.
  const auto reread = [&](bool follow::ChatgptFollow::*fact, const std::function<bool()>& ask) {
    lock.unlock();
    const bool answer = ask();
    lock.lock();
    chatgpt.state.follow.*fact = answer;
    chatgpt.state.observe_rule();
  };
  for (;;) {
    ChatgptState& state = chatgpt.state;
    if (state.stop_observer) {
      state.stop_observer = false;
      lock.unlock();
      guard.reset();
      lock.lock();
      continue;
    }
    if (const std::pair pair{state.follow.trusted, state.follow.installed}; pair != sent) {
      lock.unlock();
      shared.send(core::Event{core::Event::ChatgptAccess{pair.first, pair.second}});
      sent = pair;
      lock.lock();
      continue;
    }
    if (state.ask_ax) {
      state.ask_ax = false;
      lock.unlock();
      shared.send(core::Event{core::Event::AskFollow{}});
      lock.lock();
      continue;
    }
    if (state.quit) {
      lock.unlock();
      guard.reset();
      return;
    }
    if (const auto generation = std::exchange(state.observe_request, std::nullopt)) {
      lock.unlock();
      auto next = door.observe([weak, generation = *generation](follow::Heard heard) {
        if (const auto alive = weak.lock()) alive->heard(generation, heard);
      });
      guard = std::move(next);
      if (!guard) shared.heard(*generation, follow::Heard{follow::Heard::NoObserver{}});
      lock.lock();
      continue;
    }
    if (std::exchange(state.check_installed, false)) {
      reread(&follow::ChatgptFollow::installed, [&] { return door.installed(); });
      continue;
    }
    if (state.recheck_at) {
      if (SteadyClock::now() < *state.recheck_at) {
        chatgpt.cond.wait_until(lock, *state.recheck_at);
        continue;
      }
      state.recheck_at.reset();
      reread(&follow::ChatgptFollow::trusted, [&] { return door.trusted(); });
      continue;
    }
    ++state.idle;
    chatgpt.cond.wait(lock);
  }
}

void on_front_app(const std::weak_ptr<Shared>& weak, std::string_view bundle_id) {
  const auto shared = weak.lock();
  if (!shared) return;
  {
    std::lock_guard lock(shared->tabs->mutex);
    shared->tabs->state.follow.front = follow::tabs::of_bundle_id(bundle_id);
    shared->tabs->state.follow.restart();
  }
  shared->tabs->cond.notify_one();

  const bool chatgpt_front = bundle_id == follow::chatgpt_bundle_id;
  std::optional<bool> trusted;
  if (chatgpt_front) trusted = shared->doors.follow->trusted();
  {
    std::lock_guard lock(shared->chatgpt->mutex);
    ChatgptState& state = shared->chatgpt->state;
    follow::ChatgptFollow& follow = state.follow;
    if (trusted) follow.trusted = *trusted;
    // Only ChatGPT newly coming to the front, not the first report after start, may ask.
    if (follow.front_known && chatgpt_front && !follow.chatgpt_front) {
      state.ask_ax = follow.installed && follow.watch_running && follow.attached && !follow.trusted;
    }
    follow.chatgpt_front = chatgpt_front;
    follow.front_known = true;
    state.observe_rule();
  }
  shared->chatgpt->cond.notify_one();

  std::lock_guard watch_lock(shared->watch_mutex);
  std::optional<std::string> line;
  {
    std::lock_guard front_lock(shared->front_mutex);
    line = shared->front_feed.changed(bundle_id);
  }
  if (line && shared->watch) shared->watch->front(*line);
}

void on_trust_change(const std::weak_ptr<Shared>& weak) {
  const auto shared = weak.lock();
  if (!shared) return;
  const bool trusted = shared->doors.follow->trusted();
  {
    std::lock_guard lock(shared->chatgpt->mutex);
    ChatgptState& state = shared->chatgpt->state;
    // A later notification moves the re-read on: one re-read after the last of a burst.
    state.recheck_at = SteadyClock::now() + shared->chatgpt->recheck;
    state.follow.trusted = trusted;
    state.observe_rule();
  }
  shared->chatgpt->cond.notify_one();
}

void Shared::heard(std::uint64_t generation, const follow::Heard& heard) {
  follow::Out out;
  {
    std::lock_guard watch_lock(watch_mutex);
    {
      std::lock_guard chatgpt_lock(chatgpt->mutex);
      out = chatgpt->state.follow.heard(generation, heard);
    }
    if (out.line && watch) watch->thread(*out.line);
  }
  write_lines(*doors.log, out.lines);
}

}  // namespace velmora::runner
