/*
 * Maps each supported terminal to its display, bundle and JSON names, builds and parses the tab
 * and select lines, and holds the `TabFollow` state machine. The runner feeds poll results to
 * `polled`, select outcomes to `selected`, and front or watch changes to `restart`; each yields
 * log lines and at most one tab line. A permanent failure puts a terminal on the off list for the
 * rest of the process, while transient poll failures are counted and summed up in one line.
 * `select_of` reads requests with a streaming JSON reader that ends on ambiguous input.
 */
#include "follow/tabs.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "kit/json.hpp"

namespace velmora::follow {

namespace {

struct AppNames {
  TabApp app;
  std::string_view display;
  std::string_view bundle;
  std::string_view json;
};

// Entries must stay in TabApp's value order, since names indexes this array by the enum's value.
constexpr std::array<AppNames, 3> app_names{{
    {TabApp::Terminal, "Terminal", "com.apple.Terminal", "terminal-app"},
    {TabApp::ITerm2, "iTerm2", "com.googlecode.iterm2", "iterm"},
    {TabApp::Ghostty, "Ghostty", "com.mitchellh.ghostty", "ghostty"},
}};

const AppNames& names(TabApp app) { return app_names[static_cast<std::size_t>(app)]; }

std::string display(TabApp app) { return std::string(names(app).display); }

using kit::json::Scalar;

// Reads one JSON object and keeps the members of its "select" object that a request uses. A
// "select" that is no object, a repeated "select" or a repeated member of it, and a member of
// the wrong type end the read; everything else is skipped.
class SelectReader final : public kit::json::Events {
 public:
  std::optional<std::string> app;
  std::optional<std::string> tty;
  std::optional<bool> raise;

  // At depth 1 a second "select" ends the read, so {"select":{},"select":{}} gives no request.
  bool key(std::size_t depth, std::string& name, bool repeated) override {
    if (depth == 1) {
      top_select_ = name == "select";
      return !(top_select_ && repeated);
    }
    // Keys of other top-level members and nested keys below select's members are skipped.
    if (depth != 2 || !in_select_) return true;
    field_ = name == "app"     ? Field::App
             : name == "tty"   ? Field::Tty
             : name == "raise" ? Field::Raise
                               : Field::None;
    // A repeated member that no request uses is tolerated; a repeated app, tty or raise ends the
    // read.
    return field_ == Field::None || !repeated;
  }

  bool scalar(std::size_t depth, const Scalar& value) override {
    // Any other scalar is fine unless it is the value of "select".
    if (!member(depth)) return !(depth == 1 && top_select_);
    if (field_ == Field::Raise) {
      if (value.kind != Scalar::Kind::Bool) return false;
      raise = value.boolean;
      return true;
    }
    if (value.kind != Scalar::Kind::String) return false;
    (field_ == Field::App ? app : tty) = std::move(*value.string);
    return true;
  }

  bool open(std::size_t depth, bool object) override {
    if (depth == 1 && top_select_) {
      // "select":[...] ends the read; an object opens the scope whose members are read.
      in_select_ = object;
      return object;
    }
    // A compound value below the top: never one that a request uses.
    return !member(depth);
  }

  void close(std::size_t depth) override {
    // Leaving any top-level value also leaves select's object.
    if (depth == 1) in_select_ = false;
  }

 private:
  enum class Field : unsigned { None, App, Tty, Raise };

  // A value of a member of "select" that a request uses.
  bool member(std::size_t depth) const { return depth == 2 && in_select_ && field_ != Field::None; }

  bool top_select_ = false;  // the current top-level member is "select"
  bool in_select_ = false;   // inside the object of "select"
  Field field_ = Field::None;
};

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

bool tty_ok(std::string_view tty) {
  constexpr std::string_view prefix = "/dev/ttys";
  // "/dev/ttys003" passes with digits "003"; "/dev/ttys" has no digits and "/dev/ttys12345" has
  // five, so both fail.
  if (!tty.starts_with(prefix)) return false;
  const auto digits = tty.substr(prefix.size());
  return !digits.empty() && digits.size() <= 4 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> tab_line(TabApp app, std::string_view tty) {
  if (!tty_ok(tty)) return std::nullopt;
  // ordered_json keeps "app" before "tty" in the dump.
  nlohmann::ordered_json inner;
  inner["app"] = json_id(app);
  inner["tty"] = tty;
  nlohmann::ordered_json line;
  line["tab"] = std::move(inner);
  return line.dump();
}

std::optional<TabSelect> select_of(std::string_view line) {
  SelectReader reader;
  if (!kit::json::read(line, reader, kit::json::Top::object)) return std::nullopt;
  // Both app and tty are required; raise defaults to false.
  if (!reader.app || !reader.tty) return std::nullopt;
  const auto tab_app = of_json_id(*reader.app);
  if (!tab_app || !tty_ok(*reader.tty)) return std::nullopt;
  return TabSelect{std::move(*reader.tty), reader.raise.value_or(false), *tab_app};
}

}  // namespace tabs

std::optional<TabApp> TabFollow::followed() const {
  if (front && watch_running && attached && !is_off(*front)) return front;
  return std::nullopt;
}

bool TabFollow::is_off(TabApp app) const {
  return std::find(off.begin(), off.end(), app) != off.end();
}

std::optional<std::pair<TabSelect, bool>> TabFollow::next_select(Monotonic now) {
  // The request is consumed even when it is then dropped, so it is never retried.
  auto taken = std::exchange(pending, std::nullopt);
  if (!taken) return std::nullopt;
  const bool in_front = front && *front == taken->select.app;
  // A TabApp::Ghostty request is dropped unless it raises or its terminal is already front.
  if (taken->select.app == TabApp::Ghostty && !taken->select.raise && !in_front) {
    return std::nullopt;
  }
  // A receive time after now counts as age zero; received at t and taken at t+2.5 s is dropped, at
  // exactly t+2 s it is kept.
  const auto age = now > taken->received ? now - taken->received : Monotonic::duration::zero();
  if (age > std::chrono::seconds(2)) return std::nullopt;
  return std::pair{std::move(taken->select), in_front};
}

void TabFollow::report_failures(std::vector<std::string>& into) {
  // Emits one summary line with the count, then clears both so the next failure opens a new
  // window.
  into.push_back("tabs: " + std::to_string(failed_polls) + " polls failed");
  failing_since.reset();
  failed_polls = 0;
}

Out TabFollow::polled(TabApp app, const TtyResult& result, std::uint64_t now) {
  Out out;
  if (!result) {
    if (result.error() == TabFailure::Failed) {
      ++failed_polls;
      // The window starts at the first transient failure and is not moved by later ones.
      if (!failing_since) failing_since = now;
    } else {
      turn_off(app, result.error(), out.lines);
    }
  } else if (const auto& tty = *result) {
    const auto follows = followed();
    // A line goes out only for the followed terminal and only when its tty changes, so repeated
    // polls of the same tab stay silent; a none tty changes nothing.
    if (follows && *follows == app && tabs::tty_ok(*tty) && current_tty != *tty) {
      out.line = tabs::tab_line(app, *tty);
      current_app = app;
      current_tty = *tty;
    }
  }
  if (failing_since) {
    // Due when following stopped or 60 units have passed: failing since 100 and polled at 160 is
    // due; a now before failing_since counts as 0.
    const bool due = !followed() || (now > *failing_since ? now - *failing_since : 0) >= 60;
    if (due) report_failures(out.lines);
  }
  return out;
}

Out TabFollow::selected(TabApp app, const SelectResult& result) {
  Out out;
  const std::string prefix = "tabs: " + display(app) + " select ";
  if (result) {
    // true means the tab was found and selected, false that it was not found.
    out.lines.push_back(prefix + (*result ? "ok" : "none"));
  } else if (result.error() == TabFailure::Failed) {
    out.lines.push_back(prefix + "failed");
  } else {
    turn_off(app, result.error(), out.lines);
  }
  return out;
}

void TabFollow::restart() {
  const auto follows = followed();
  if (current_tty) {
    // Keeps the remembered tty only while the same terminal is still followed; otherwise it is
    // cleared so the next poll reports even an unchanged tty.
    if (follows && *follows == current_app) return;
    current_tty.reset();
  }
  // These summary lines go to the member lines.
  if (!follows && failing_since) report_failures(lines);
}

void TabFollow::turn_off(TabApp app, TabFailure failure, std::vector<std::string>& into) {
  // An already-off terminal returns here, so each one is turned off and reported once.
  if (failure == TabFailure::Failed || is_off(app)) return;
  off.push_back(app);
  // A waiting select for the now-off terminal is discarded.
  if (pending && pending->select.app == app) pending.reset();
  const std::string name = "tabs: " + display(app);
  switch (failure) {
    case TabFailure::NoTty:
      into.push_back(name + " has no tty");
      break;
    case TabFailure::NoScripting:
      into.push_back(name + " has no scripting");
      break;
    case TabFailure::NotAllowed:
      into.push_back(name + " not allowed");
      break;
    case TabFailure::Failed:
      break;
  }
  // Forgets the tty of a terminal that may no longer be followed and flushes pending failure
  // counts.
  restart();
}

}  // namespace velmora::follow
