/*
 * Gives each of the three apps its display name, bundle identifier and JSON id, checks tty paths,
 * and builds and parses the one-line JSON messages about tabs. TabFollow follows an app only while
 * it is in front, the watch runs, it is attached and it is not turned off. A poll's tty becomes a
 * "tab" line only when it differs from the last one sent, and a pending select is taken once and
 * dropped when stale. Failed polls are counted and reported in one line, while a failure of any
 * other kind adds the app to off, drops its pending select and calls restart.
 */
#include "tabs.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

// One row per TabApp; names() indexes the table by the enum's value, so the rows must stay in the
// enum's order.
struct AppNames {
  TabApp app;
  std::string_view display;
  std::string_view bundle;
  std::string_view json;
};

// of_bundle_id and of_json_id scan these rows in order and return the first match.
constexpr std::array<AppNames, 3> app_names{{
    {TabApp::Terminal, "Terminal", "com.apple.Terminal", "terminal-app"},
    {TabApp::ITerm2, "iTerm2", "com.googlecode.iterm2", "iterm"},
    {TabApp::Ghostty, "Ghostty", "com.mitchellh.ghostty", "ghostty"},
}};

const AppNames& names(TabApp app) {
  return app_names[static_cast<std::size_t>(app)];
}

std::string display(TabApp app) {
  return std::string(names(app).display);
}

}  // namespace

namespace tabs {

std::string_view display_name(TabApp app) { return names(app).display; }
std::string_view bundle_id(TabApp app) { return names(app).bundle; }
std::string_view json_id(TabApp app) { return names(app).json; }

std::optional<TabApp> of_bundle_id(std::string_view bundle_identifier) {
  for (const auto& n : app_names) {
    if (n.bundle == bundle_identifier) return n.app;
  }
  return std::nullopt;
}

std::optional<TabApp> of_json_id(std::string_view id) {
  for (const auto& n : app_names) {
    if (n.json == id) return n.app;
  }
  return std::nullopt;
}

// Accepts only the prefix followed by one to four ASCII digits: "/dev/ttys003" passes, while
// "/dev/ttys", "/dev/ttys12345" and "/dev/ttys3a" fail.
bool tty_ok(std::string_view tty) {
  constexpr std::string_view prefix = "/dev/ttys";
  if (!tty.starts_with(prefix)) return false;
  const auto digits = tty.substr(prefix.size());
  return !digits.empty() && digits.size() <= 4 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Yields {"tab":{"app":…,"tty":…}} with keys kept in insertion order by ordered_json, and nothing
// when tty_ok refuses the tty.
std::optional<std::string> tab_line(TabApp app, std::string_view tty) {
  if (!tty_ok(tty)) return std::nullopt;
  nlohmann::ordered_json inner;
  inner["app"] = json_id(app);
  inner["tty"] = tty;
  nlohmann::ordered_json line;
  line["tab"] = std::move(inner);
  return line.dump();
}

// Parses without exceptions: malformed JSON, a missing or mistyped field, an unknown app id, a
// non-boolean raise or a tty that tty_ok refuses all give nullopt; an absent raise means false.
std::optional<TabSelect> select_of(std::string_view line) {
  const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto select = value.find("select");
  if (select == value.end() || !select->is_object()) return std::nullopt;
  const auto app = select->find("app");
  if (app == select->end() || !app->is_string()) return std::nullopt;
  const auto tab_app = of_json_id(app->get_ref<const std::string&>());
  if (!tab_app) return std::nullopt;
  const auto tty = select->find("tty");
  if (tty == select->end() || !tty->is_string()) return std::nullopt;
  bool raise = false;
  if (const auto r = select->find("raise"); r != select->end()) {
    if (!r->is_boolean()) return std::nullopt;
    raise = r->get<bool>();
  }
  const auto& tty_text = tty->get_ref<const std::string&>();
  if (!tty_ok(tty_text)) return std::nullopt;
  return TabSelect{tty_text, raise, *tab_app};
}

}  // namespace tabs

// All four conditions must hold; otherwise nothing is followed and polls produce no tab lines.
std::optional<TabApp> TabFollow::followed() const {
  if (front && watch_running && attached && !is_off(*front)) return front;
  return std::nullopt;
}

bool TabFollow::is_off(TabApp app) const {
  return std::find(off.begin(), off.end(), app) != off.end();
}

std::optional<std::pair<TabSelect, bool>> TabFollow::next_select(Monotonic now) {
  // The pending select is taken out first, so one that is then dropped is gone rather than
  // retried.
  auto taken = std::exchange(pending, std::nullopt);
  if (!taken) return std::nullopt;
  const bool in_front = front && *front == taken->select.app;
  // A select for TabApp::Ghostty that neither raises nor targets the app in front is dropped.
  if (taken->select.app == TabApp::Ghostty && !taken->select.raise && !in_front) {
    return std::nullopt;
  }
  // The age is clamped to zero when received is later than now; received at t and taken at t+3s is
  // older than 2 seconds and dropped.
  const auto age = now > taken->received ? now - taken->received : Monotonic::duration::zero();
  if (age > std::chrono::seconds(2)) return std::nullopt;
  // The bool tells whether the select's app was already in front.
  return std::pair{std::move(taken->select), in_front};
}

// Clearing failing_since and the count makes the next failure start a new window.
void TabFollow::report_failures(std::vector<std::string>& into) {
  into.push_back("tabs: " + std::to_string(failed_polls) + " polls failed");
  failing_since.reset();
  failed_polls = 0;
}

// A tty that equals current_tty yields no line, so repeated polls of the same tab stay silent; an
// empty tty changes nothing.
Out TabFollow::polled(TabApp app, const TtyResult& result, std::uint64_t now) {
  Out out;
  if (!result) {
    if (result.error() == TabFailure::Failed) {
      ++failed_polls;
      // The failure window starts at the first failed poll and is not moved by later ones.
      if (!failing_since) failing_since = now;
    } else {
      turn_off(app, result.error(), out.lines);
    }
  } else if (const auto& tty = *result) {
    const auto follows = followed();
    if (follows && *follows == app && tabs::tty_ok(*tty) && current_tty != *tty) {
      out.line = tabs::tab_line(app, *tty);
      current_app = app;
      current_tty = *tty;
    }
  }
  if (failing_since) {
    // Due when nothing is followed, or when 60 of now's units have passed: failing_since 100 and
    // now 161 reports, now 150 does not.
    const bool due = !followed() || (now > *failing_since ? now - *failing_since : 0) >= 60;
    if (due) report_failures(out.lines);
  }
  return out;
}

// A successful result reports "ok" when true and "none" when false.
Out TabFollow::selected(TabApp app, const SelectResult& result) {
  Out out;
  const std::string prefix = "tabs: " + display(app) + " select ";
  if (result) {
    out.lines.push_back(prefix + (*result ? "ok" : "none"));
  } else if (result.error() == TabFailure::Failed) {
    out.lines.push_back(prefix + "failed");
  } else {
    turn_off(app, result.error(), out.lines);
  }
  return out;
}

// current_tty is kept only while its app is still followed; otherwise it is forgotten, so the next
// poll of a followed app sends its tab again.
void TabFollow::restart() {
  const auto follows = followed();
  if (current_tty) {
    if (follows && *follows == current_app) return;
    current_tty.reset();
  }
  // With nothing followed, the failure count is flushed into lines at once instead of waiting for
  // its window.
  if (!follows && failing_since) report_failures(lines);
}

void TabFollow::turn_off(TabApp app, TabFailure failure, std::vector<std::string>& into) {
  // An app already off returns here, so its line is logged only once, and Failed never turns an
  // app off.
  if (failure == TabFailure::Failed || is_off(app)) return;
  off.push_back(app);
  if (pending && pending->select.app == app) pending.reset();
  const std::string name = "tabs: " + display(app);
  switch (failure) {
    case TabFailure::NoTty: into.push_back(name + " has no tty"); break;
    case TabFailure::NoScripting: into.push_back(name + " has no scripting"); break;
    case TabFailure::NotAllowed: into.push_back(name + " not allowed"); break;
    case TabFailure::Failed: break;
  }
  // If the app just turned off held current_tty, restart forgets it.
  restart();
}

}  // namespace velmora
