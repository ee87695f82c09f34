#pragma once
// Terminal tab follow: which tab of the frontmost terminal the user has in front, told to the CLI
// as the tab line, and the CLI's requests to select a tab. `TabFollow` decides; the runner does
// the I/O through `TabScripts` and the watch child. Nothing here reads a clock or does I/O.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::follow {

enum class TabApp : std::uint8_t { Terminal = 0, ITerm2 = 1, Ghostty = 2 };

struct TabSelect {
  std::string tty;
  bool raise = false;
  TabApp app = TabApp::Terminal;
  bool operator==(const TabSelect&) const = default;
};

// NotAllowed, NoTty and NoScripting are permanent for the process; Failed is transient.
enum class TabFailure : std::uint8_t { NotAllowed, NoTty, NoScripting, Failed };

// One follower step's result: lines to log in order, and at most one line for the watch child.
struct Out {
  std::vector<std::string> lines;
  std::optional<std::string> line;
  bool operator==(const Out&) const = default;
};

// What `TabScripts::selected_tty` gives: a tty as the terminal reports it, or none.
using TtyResult = std::expected<std::optional<std::string>, TabFailure>;
// What the select operations give: whether the tab was found and selected.
using SelectResult = std::expected<bool, TabFailure>;

// The terminals, asked and driven. One shared object, callable from any thread; each call may
// take seconds, so nobody holds a lock across it.
class TabScripts {
 public:
  virtual ~TabScripts() = default;
  virtual bool running(TabApp app) = 0;
  virtual TtyResult selected_tty(TabApp app) = 0;
  // A tty that fails `tabs::tty_ok` gives Failed without asking the terminal.
  virtual SelectResult select_tty(TabApp app, std::string_view tty, bool in_front) = 0;
  virtual SelectResult focus_tty(TabApp app, std::string_view tty) = 0;
};

using Monotonic = std::chrono::steady_clock::time_point;

struct TabFollow {
  struct Pending {
    TabSelect select;
    Monotonic received;
    bool operator==(const Pending&) const = default;
  };

  std::optional<std::uint64_t> failing_since;
  std::vector<TabApp> off;
  std::vector<std::string> lines;
  std::optional<Pending> pending;
  // Meaningful only while current_tty is present.
  TabApp current_app = TabApp::Terminal;
  std::optional<std::string> current_tty;
  std::uint64_t failed_polls = 0;
  bool watch_running = false;
  bool attached = false;
  std::optional<TabApp> front;

  // The terminal being followed: front, while the watch runs attached and front is not off.
  std::optional<TabApp> followed() const;
  bool is_off(TabApp app) const;

  // Takes the pending request; none when there was none, it is older than 2 s, or it is a Ghostty
  // request that neither raises nor targets the front app. The flag says whether its app is front.
  std::optional<std::pair<TabSelect, bool>> next_select(Monotonic now);
  // now: whole seconds since the tab-follow thread started.
  Out polled(TabApp app, const TtyResult& result, std::uint64_t now);
  Out selected(TabApp app, const SelectResult& result);
  // After front, watch_running or attached changed.
  void restart();
  // Only for a permanent failure; a transient one changes nothing.
  void turn_off(TabApp app, TabFailure failure, std::vector<std::string>& lines);

  bool operator==(const TabFollow&) const = default;

 private:
  void report_failures(std::vector<std::string>& into);
};

namespace tabs {

std::string_view display_name(TabApp app);
std::string_view bundle_id(TabApp app);
std::string_view json_id(TabApp app);
// Exact, case-sensitive match of the whole identifier; anything else is no terminal.
std::optional<TabApp> of_bundle_id(std::string_view bundle_identifier);
std::optional<TabApp> of_json_id(std::string_view id);

// "/dev/ttys" followed by one to four ASCII digits and nothing else.
bool tty_ok(std::string_view tty);
// {"tab":{"app":<json id>,"tty":<tty>}}; none when the tty fails tty_ok.
std::optional<std::string> tab_line(TabApp app, std::string_view tty);
// The select request carried by one line of the watch child, or none.
std::optional<TabSelect> select_of(std::string_view line);

// The platform's terminal scripts: a `MacTabs` (defined with it in tabs_macos).
std::shared_ptr<TabScripts> system();

}  // namespace tabs
}  // namespace velmora::follow
