#pragma once
// The terminals driven by AppleScript: one script text per terminal, compiled once and run only
// on the script thread "tabs", which takes jobs from a process-wide queue. Callers wait for the
// reply of each job. Ghostty is driven only when its bundle declares a scripting definition.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "follow/tabs.hpp"
#include "kit/named_thread.hpp"
#include "platform/applescript.hpp"
#include "platform/plist.hpp"
#include "platform/workspace.hpp"

namespace velmora::follow {

namespace tabs_macos {

// One argument of a script handler.
struct Arg {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Flag {
    bool flag = false;
    bool operator==(const Flag&) const = default;
  };
  std::variant<Text, Flag> value;
  bool operator==(const Arg&) const = default;
};

// The script thread's compiled scripts: one per distinct text compiled successfully, in the
// order of first use, with the scripting component that compiles them.
struct Cache {
  std::shared_ptr<platform::AppleScript> engine;
  std::vector<std::pair<std::string, std::unique_ptr<platform::Script>>> scripts;
};

using Job = std::move_only_function<void(Cache&)>;

// The sending end of a script thread's job queue. Copies share the queue; once every copy is
// gone the thread runs the jobs already queued, releases its scripts and ends.
class Jobs {
 public:
  // Starts the thread "tabs" over engine. When it cannot be started every send fails.
  static Jobs start(std::shared_ptr<platform::AppleScript> engine,
                    const kit::ThreadStarter& start_thread = kit::start_named_thread);
  // Runs job on the script thread, after every job sent before it. False when the job could not
  // be sent (and is discarded).
  bool send(Job job) const;

  struct Queue;

 private:
  struct Sender;
  explicit Jobs(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}
  std::shared_ptr<Sender> sender_;
};

// JOBS: the one script thread of the process, over the system's scripting component; made at
// the first use and never destroyed.
const Jobs& jobs();

struct ErrorNumber {
  std::int64_t value = 0;
  bool operator==(const ErrorNumber&) const = default;
};
// A converted result, or the AppleScript error number of the call.
using Answer = std::variant<std::string, bool, ErrorNumber>;
using Conversion = Answer (*)(const platform::Descriptor&);

inline constexpr std::int64_t general_error = -2700;
inline constexpr std::int64_t not_allowed_error = -1743;
inline constexpr std::int64_t no_tty_error = 1001;

// Sends one job and waits for its reply; none when it could not be sent or no reply came.
std::optional<Answer> call(const Jobs& jobs, std::string_view text, std::string_view handler,
                           std::vector<Arg> args, Conversion conversion);

// The handler call: event 'ascr'/'psbr' to this process, the handler name under 'snam' and the
// argument list (also when empty) under '----'.
platform::AppleEvent handler_call(std::string_view handler, const std::vector<Arg>& args);

// On the script thread only: the cached script for text (compiled now when not yet cached), run
// with the handler call.
std::expected<std::unique_ptr<platform::Descriptor>, std::int64_t> run(
    Cache& cache, std::string_view text, std::string_view handler, const std::vector<Arg>& args);

std::int64_t error_number(const platform::ScriptFailure& failure);
// -1743 NotAllowed, 1001 NoTty, anything else Failed.
TabFailure failure_of(std::int64_t number);

Answer flag(const platform::Descriptor& descriptor);
Answer text(const platform::Descriptor& descriptor);

// The script text of a terminal.
std::string_view source(TabApp app);

enum class Scripting : std::uint8_t { Yes, No, Undetermined };

// Whether the running application's bundle declares a scripting definition.
Scripting declares_scripting(platform::Workspace& workspace, platform::PropertyLists& lists,
                             std::string_view bundle_identifier);

}  // namespace tabs_macos

class MacTabs final : public TabScripts {
 public:
  using Source = std::string_view (*)(TabApp);
  using DeclaresScripting = std::function<tabs_macos::Scripting(std::string_view)>;

  MacTabs(Source source, DeclaresScripting declares_scripting,
          std::shared_ptr<platform::Workspace> workspace, tabs_macos::Jobs jobs);

  bool running(TabApp app) override;
  TtyResult selected_tty(TabApp app) override;
  SelectResult select_tty(TabApp app, std::string_view tty, bool in_front) override;
  SelectResult focus_tty(TabApp app, std::string_view tty) override;

  SelectResult select(TabApp app, std::string_view handler, std::string_view tty,
                      std::optional<bool> flag);

 private:
  // Before any script call for Ghostty: passes once the scripting definition has been seen.
  std::optional<TabFailure> ghostty_gate();

  Source source_;
  DeclaresScripting declares_scripting_;
  std::atomic<bool> ghostty_checked_{false};
  std::shared_ptr<platform::Workspace> workspace_;
  tabs_macos::Jobs jobs_;
};

}  // namespace velmora::follow
