/*
 * Runs the window follower over the platform's Accessibility and workspace interfaces.
 * `MacFollow::observe` checks the frontmost application, then starts a named thread that hands its
 * run loop back through a promise and runs `observe_here`, which registers focus and title
 * notifications, reads once and serves the loop. Notifications pass through `notified` to
 * `Watched::read`, which reports the focused window's title. The returned `Observation` shares an
 * atomic stop flag with that thread; dropping it sets the flag and asks the loop to stop, after
 * which the thread removes its registrations.
 */
#include "follow/follow_macos.hpp"

#include <future>
#include <utility>

#include "kit/text.hpp"

namespace velmora::follow {

namespace follow_macos {

namespace {

// The body of the thread "chatgpt-observer".
void on_own_run_loop(std::promise<std::shared_ptr<platform::RunLoop>> handoff,
                     const std::shared_ptr<platform::Accessibility>& ax, int pid,
                     const Report& report, const std::shared_ptr<std::atomic<bool>>& stop) {
  // The loop goes to the caller before anything else, so a drop can always reach it.
  handoff.set_value(ax->current_loop());
  // Blocks until the run loop is stopped or setup fails.
  observe_here(*ax, pid, report, stop);
}

}  // namespace

std::optional<std::string> bundle_id(platform::PropertyLists& lists,
                                     const std::filesystem::path& bundle) {
  const auto file = bundle / "Contents" / "Info.plist";
  // A path that is not UTF-8 gives none before any file is read.
  if (!kit::valid_utf8(file.native())) return std::nullopt;
  const auto info = lists.read(file);
  if (!info) return std::nullopt;
  const auto found = info->find("CFBundleIdentifier");
  if (found == info->end()) return std::nullopt;
  // An identifier of any other value type counts as absent.
  if (const auto* id = std::get_if<std::string>(&found->second)) return *id;
  return std::nullopt;
}

std::optional<platform::AttributeValue> copied(platform::Accessibility& ax,
                                               const platform::ElementRef& element,
                                               std::string_view attribute) {
  return ax.copy_attribute(element, attribute);
}

// focused stays null unless a non-null window element comes back, and title stays none unless its
// title is a string.
void Watched::read() {
  platform::ElementRef focused;
  std::optional<std::string> title;
  const auto value = copied(ax, application, "AXFocusedWindow");
  if (value) {
    if (const auto* element = std::get_if<platform::ElementRef>(&*value); element && *element) {
      focused = *element;
      ax.set_timeout(focused, messaging_timeout);
      if (const auto name = copied(ax, focused, "AXTitle")) {
        if (const auto* text = std::get_if<std::string>(&*name)) title = *text;
      }
    }
  }
  // window is replaced on every read, null included; a null window makes notified re-read on any
  // notification.
  window = std::move(focused);
  (*report)(Heard{Heard::Title{std::move(title)}});
}

void notified(Watched& watched, const platform::ElementRef& element,
              std::string_view notification) {
  // Checked first so nothing is reported once the owning Observation has been dropped.
  if (watched.stop->load()) return;
  // A focus change, or having no remembered window yet, always re-reads the focused window.
  if (notification == watched.focus_changed || !watched.window) {
    watched.read();
    return;
  }
  // Title changes of other windows than the remembered one are not ours to report.
  if (element && element->equals(*watched.window)) watched.read();
}

void observe_here(platform::Accessibility& ax, int pid, const Report& report,
                  const std::shared_ptr<std::atomic<bool>>& stop) {
  const auto loop = ax.current_loop();
  const auto observer = ax.create_observer(pid);
  // Without an observer or a run loop the application is not looked up, and the NoObserver path
  // below is taken.
  const auto application = observer && loop ? ax.application(pid) : nullptr;
  if (!application) {
    (*report)(Heard{Heard::NoObserver{}});
    return;
  }
  ax.set_timeout(application, messaging_timeout);
  // watched lives on this frame and the handler holds it by reference, so each path that
  // registered the handler removes it before returning.
  Watched watched{ax, application, report, stop, focus_changed, nullptr};
  const auto handler = [&watched](const platform::ElementRef& element,
                                  std::string_view notification) {
    notified(watched, element, notification);
  };
  if (!observer->add_notification(application, focus_changed, handler)) {
    (*report)(Heard{Heard::NoObserver{}});
    return;
  }
  if (!observer->add_notification(application, title_changed, handler)) {
    (*report)(Heard{Heard::NoObserver{}});
    // Only the first registration succeeded, so only it is undone.
    observer->remove_notification(application, focus_changed);
    return;
  }
  observer->add_source(*loop);
  // The first read gives the initial title; both stop checks skip work when the guard was dropped
  // between the handoff and here.
  if (!stop->load()) watched.read();
  if (!stop->load()) loop->run();
  // Source first, then notifications, so no callback reaches watched after this frame ends.
  observer->remove_source(*loop);
  observer->remove_notification(application, focus_changed);
  observer->remove_notification(application, title_changed);
}

}  // namespace follow_macos

Observation::Observation(std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<platform::RunLoop> loop)
    : stop_(std::move(stop)), observer_loop_(std::move(loop)) {}

// The flag goes first so a notification still delivered before the loop exits does nothing; the
// destructor does not wait for the thread.
Observation::~Observation() {
  stop_->store(true);
  // observer_loop_ is null when the thread ended without handing over its loop; then only the flag
  // is set.
  if (observer_loop_) observer_loop_->stop_soon();
}

namespace {

// Returned when no thread could be started; dropping it does nothing.
class InertGuard final : public ObservationGuard {};

}  // namespace

MacFollow::MacFollow(std::filesystem::path home, std::shared_ptr<platform::Workspace> workspace,
                     std::shared_ptr<platform::Accessibility> ax,
                     std::shared_ptr<platform::PropertyLists> lists,
                     kit::ThreadStarter start_thread)
    : home_(std::move(home)),
      workspace_(std::move(workspace)),
      ax_(std::move(ax)),
      lists_(std::move(lists)),
      start_thread_(std::move(start_thread)) {}

bool MacFollow::installed() {
  return follow::chatgpt_installed(home_, "/Applications",
                                   [this](const std::filesystem::path& bundle) {
                                     return follow_macos::bundle_id(*lists_, bundle);
                                   });
}

std::unique_ptr<ObservationGuard> MacFollow::observe(std::function<void(Heard)> report) {
  const auto front = workspace_->frontmost_application();
  // No thread and no report when the followed application is not frontmost.
  if (!front || front->bundle_identifier != chatgpt_bundle_id) return nullptr;
  const int pid = front->process_identifier;

  // The report is shared so the thread keeps it alive for as long as it runs.
  auto shared_report = std::make_shared<const std::function<void(Heard)>>(std::move(report));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::shared_ptr<platform::RunLoop>> handoff;
  // The future is taken before the promise moves into the thread.
  auto loop = handoff.get_future();

  const bool started = start_thread_(
      std::string(follow_macos::observer_thread_name),
      [handoff = std::move(handoff), ax = ax_, pid, shared_report, stop]() mutable {
        follow_macos::on_own_run_loop(std::move(handoff), ax, pid, shared_report, stop);
      });
  // The caller still gets a NoObserver report and a guard, so it handles this like a failed setup.
  if (!started) {
    (*shared_report)(Heard{Heard::NoObserver{}});
    return std::make_unique<InertGuard>();
  }
  std::shared_ptr<platform::RunLoop> observer_loop;
  try {
    // Waits for the thread's handoff; a promise destroyed without a value raises future_error and
    // leaves the loop null.
    observer_loop = loop.get();
  } catch (const std::future_error&) {
    // The thread ended without handing over its loop.
  }
  return std::make_unique<Observation>(std::move(stop), std::move(observer_loop));
}

bool MacFollow::trusted() { return ax_->trusted(); }

void MacFollow::prompt() { ax_->prompt(); }

void MacFollow::start(std::function<void()> on_change) {
  // Without a notification center the permission stays unwatched; nothing to report.
  ax_->on_trust_change(std::move(on_change));
}

std::shared_ptr<FollowDoor> system(const std::filesystem::path& home) {
  return std::make_shared<MacFollow>(home, platform::system_workspace(),
                                     platform::system_accessibility(),
                                     platform::system_property_lists());
}

}  // namespace velmora::follow
