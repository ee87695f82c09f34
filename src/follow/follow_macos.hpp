#pragma once
// The window follower over the platform's Accessibility interface. Each observation runs on a
// thread of its own, "chatgpt-observer", serving an observer from that thread's run loop; the
// caller holds an `Observation` and stops the thread by dropping it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "follow/follow.hpp"
#include "kit/named_thread.hpp"
#include "platform/ax.hpp"
#include "platform/plist.hpp"
#include "platform/workspace.hpp"

namespace velmora::follow {

class MacFollow final : public FollowDoor {
 public:
  MacFollow(std::filesystem::path home, std::shared_ptr<platform::Workspace> workspace,
            std::shared_ptr<platform::Accessibility> ax,
            std::shared_ptr<platform::PropertyLists> lists,
            kit::ThreadStarter start_thread = kit::start_named_thread);

  bool installed() override;
  std::unique_ptr<ObservationGuard> observe(std::function<void(Heard)> report) override;
  bool trusted() override;
  void prompt() override;
  void start(std::function<void()> on_change) override;

 private:
  std::filesystem::path home_;
  std::shared_ptr<platform::Workspace> workspace_;
  std::shared_ptr<platform::Accessibility> ax_;
  std::shared_ptr<platform::PropertyLists> lists_;
  kit::ThreadStarter start_thread_;
};

// Dropping it stops the observation soon after; it does not wait.
class Observation final : public ObservationGuard {
 public:
  Observation(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<platform::RunLoop> loop);
  ~Observation() override;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<platform::RunLoop> observer_loop_;
};

namespace follow_macos {

inline constexpr std::string_view observer_thread_name = "chatgpt-observer";
inline constexpr std::string_view focus_changed = "AXFocusedWindowChanged";
inline constexpr std::string_view title_changed = "AXTitleChanged";
inline constexpr double messaging_timeout = 1.0;

using Report = std::shared_ptr<const std::function<void(Heard)>>;

// The bundle's "CFBundleIdentifier" from Contents/Info.plist; none for a path that is not UTF-8,
// an unreadable file or a value that is not a string.
std::optional<std::string> bundle_id(platform::PropertyLists& lists,
                                     const std::filesystem::path& bundle);

// An attribute's value, none on any error.
std::optional<platform::AttributeValue> copied(platform::Accessibility& ax,
                                               const platform::ElementRef& element,
                                               std::string_view attribute);

// The context of one observation on its thread.
struct Watched {
  platform::Accessibility& ax;
  platform::ElementRef application;
  Report report;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string_view focus_changed = follow_macos::focus_changed;
  platform::ElementRef window;

  // Reads the focused window and its title and reports them.
  void read();
};

// The observer callback.
void notified(Watched& watched, const platform::ElementRef& element, std::string_view notification);

// Sets up and serves one observation on the calling thread; returns when it ends.
void observe_here(platform::Accessibility& ax, int pid, const Report& report,
                  const std::shared_ptr<std::atomic<bool>>& stop);

}  // namespace follow_macos
}  // namespace velmora::follow
