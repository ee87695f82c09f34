#pragma once
// ChatGPT window follow: while ChatGPT is frontmost, the watch runs attached and this process
// holds the Accessibility permission, the title of ChatGPT's focused window goes to the CLI as
// the thread line. `ChatgptFollow` decides when to observe and which reports become lines; the
// runner does the rest through `FollowDoor`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "follow/tabs.hpp"

namespace velmora::follow {

inline constexpr std::string_view chatgpt_bundle_id = "com.openai.codex";

// What an observer reports.
struct Heard {
  // The observer was not created, armed or started.
  struct NoObserver {
    bool operator==(const NoObserver&) const = default;
  };
  // None when there is no focused window, it has no title, or the title is not text.
  struct Title {
    std::optional<std::string> title;
    bool operator==(const Title&) const = default;
  };
  std::variant<NoObserver, Title> value;
  bool operator==(const Heard&) const = default;
};

struct ObserverStep {
  struct Start {
    std::uint64_t generation = 0;
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Keep {
    bool operator==(const Keep&) const = default;
  };
  std::variant<Start, Stop, Keep> value;
  bool operator==(const ObserverStep&) const = default;
};

struct ChatgptFollow {
  std::optional<std::string> last_line;
  std::uint64_t generation = 0;
  bool chatgpt_front = false;
  bool front_known = false;
  bool watch_running = false;
  bool attached = false;
  bool trusted = false;
  bool installed = false;
  bool observing = false;
  bool warned = false;

  // The observe rule, after a change of chatgpt_front, watch_running, attached or trusted.
  ObserverStep observer();
  // A report of the observation started under generation; reports of other observations give
  // an empty Out.
  Out heard(std::uint64_t generation, const Heard& heard);

  bool operator==(const ChatgptFollow&) const = default;
};

// An owned object whose only use is to be dropped: that stops the observation it stands for.
class ObservationGuard {
 public:
  virtual ~ObservationGuard() = default;
};

class ChatgptWindow {
 public:
  virtual ~ChatgptWindow() = default;
  virtual bool installed() = 0;
  // Null (and report never called) when ChatGPT is not frontmost. Otherwise report is called,
  // from any thread, once soon with the focused window's title and then on every change, until
  // the guard is dropped; with Heard::NoObserver when no observer can be set up.
  virtual std::unique_ptr<ObservationGuard> observe(std::function<void(Heard)> report) = 0;
};

class AxTrust {
 public:
  virtual ~AxTrust() = default;
  virtual bool trusted() = 0;
  virtual void prompt() = 0;
  // on_change runs, from any thread, whenever the permission may have changed.
  virtual void start(std::function<void()> on_change) = 0;
};

class FollowDoor : public ChatgptWindow, public AxTrust {};

// {"thread":"<title>"}; the empty value for no title, more than 256 UTF-16 units, a control
// character (U+0000-U+001F, U+007F-U+009F) or text that is not UTF-8, and whenever the line
// would be 512 bytes or longer.
std::string thread_line(const std::optional<std::string>& title);

using BundleIdReader =
    std::function<std::optional<std::string>(const std::filesystem::path& bundle)>;

// ChatGPT.app in the applications directory, else in the home's Applications, with the bundle
// identifier "com.openai.codex".
bool chatgpt_installed(const std::filesystem::path& home, const std::filesystem::path& applications,
                       const BundleIdReader& reader);

// The platform's window follower: a `MacFollow` (defined with it in follow_macos).
std::shared_ptr<FollowDoor> system(const std::filesystem::path& home);

}  // namespace velmora::follow
