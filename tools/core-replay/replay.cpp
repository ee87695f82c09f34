/*
 * Turns scenario lines into the core's inputs and its effects back into JSON. Each line is a JSON
 * object: one without "event" decodes to a Start, which creates an App; any other decodes to an
 * Event, which is handed to that App. The resulting Effects are encoded as a compact JSON array.
 * Replay keeps the one App between lines, so a start line must come first, and a later start line
 * replaces the App. parse_scenario splits a file into input lines paired with their "=>"
 * expectations, and run replays them in order, comparing JSON values.
 */
#include "replay.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <velmora/config.hpp>

#include "kit/names.hpp"

using namespace velmora::core;

namespace velmora::replay {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using Fail = std::unexpected<std::string>;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Every key must be known: a misspelt key in a scenario is an error, not a default.
std::optional<std::string> unknown_key(const json& object,
                                       std::initializer_list<std::string_view> known) {
  // Keys come back in the object's own order, which for nlohmann::json is sorted. With two unknown
  // keys, the one that sorts first is the one reported.
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      return "unknown key " + in_quotes(key);
  }
  return std::nullopt;
}

// An absent key yields the fallback, or fails when none is given. A present key must be a real
// boolean, so null fails here even when a fallback exists.
std::expected<bool, std::string> get_bool(const json& o, const char* key,
                                          std::optional<bool> fallback = std::nullopt) {
  if (!o.contains(key)) {
    if (fallback) return *fallback;
    return Fail("missing " + in_quotes(key));
  }
  if (!o[key].is_boolean()) return Fail(in_quotes(key) + " must be true or false");
  return o[key].get<bool>();
}

std::expected<std::uint64_t, std::string> get_time(const json& o, const char* key) {
  if (!o.contains(key)) return Fail("missing " + in_quotes(key));
  // nlohmann stores non-negative integers as unsigned, so 0 and 5 pass, while -1 and 1.5 fail.
  if (!o[key].is_number_unsigned()) return Fail(in_quotes(key) + " must be a whole number >= 0");
  return o[key].get<std::uint64_t>();
}

std::expected<std::string, std::string> get_text(const json& o, const char* key) {
  if (!o.contains(key)) return Fail("missing " + in_quotes(key));
  if (!o[key].is_string()) return Fail(in_quotes(key) + " must be a string");
  return o[key].get<std::string>();
}

// Absent or null is none.
std::expected<std::optional<std::string>, std::string> get_optional_text(const json& o,
                                                                         const char* key) {
  // Absent and null both give an empty optional. Any other non-string value fails.
  if (!o.contains(key) || o[key].is_null()) return std::optional<std::string>{};
  if (!o[key].is_string()) return Fail(in_quotes(key) + " must be a string or null");
  return std::optional<std::string>{o[key].get<std::string>()};
}

std::expected<std::vector<std::string>, std::string> get_lines(const json& o, const char* key) {
  std::vector<std::string> lines;
  // An absent key gives no lines rather than an error. A single non-string element fails the whole
  // array.
  if (!o.contains(key)) return lines;
  if (!o[key].is_array()) return Fail(in_quotes(key) + " must be an array of strings");
  for (const json& line : o[key]) {
    if (!line.is_string()) return Fail(in_quotes(key) + " must be an array of strings");
    lines.push_back(line.get<std::string>());
  }
  return lines;
}

// The value that the text at key names in the core's table for the enum.
template <class E, std::size_t N>
std::expected<E, std::string> by_name(const json& o, const char* key,
                                      const kit::Names<E, N>& names) {
  // The text is looked up in the core's name table for the enum. A name not in the table fails
  // with key and text, e.g. notify "loud" gives: unknown notify "loud".
  auto text = get_text(o, key);
  if (!text) return Fail(text.error());
  if (auto value = kit::value_of(names, *text)) return *value;
  return Fail("unknown " + std::string(key) + " " + in_quotes(*text));
}

std::expected<Saved, std::string> decode_saved(const json& o) {
  if (!o.is_object()) return Fail("\"saved\" must be an object");
  // Only these six keys are accepted, and each is optional. An absent "version" leaves the Saved
  // default in place.
  if (auto bad = unknown_key(
          o, {"version", "cliSeen", "askedSignIn", "loginItem", "askedFollow", "askedAx"})) {
    return Fail("saved: " + *bad);
  }
  Saved saved;
  if (o.contains("version")) {
    // The range is checked before get<std::uint32_t>(), which would otherwise narrow silently. For
    // example, 4294967296 is one above the uint32 maximum and is rejected.
    if (!o["version"].is_number_unsigned() ||
        o["version"].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return Fail("saved: \"version\" must be a whole number");
    }
    saved.version = o["version"].get<std::uint32_t>();
  }
  // Member pointers let one loop read all five flags. An absent flag reads as false, and every
  // error is prefixed with "saved: ".
  const std::pair<const char*, bool Saved::*> flags[] = {
      {"cliSeen", &Saved::cli_seen},     {"askedSignIn", &Saved::asked_sign_in},
      {"loginItem", &Saved::login_item}, {"askedFollow", &Saved::asked_follow},
      {"askedAx", &Saved::asked_ax},
  };
  for (const auto& [key, member] : flags) {
    auto flag = get_bool(o, key, false);
    if (!flag) return Fail("saved: " + flag.error());
    saved.*member = *flag;
  }
  return saved;
}

std::expected<DialStatus, std::string> decode_status(const json& o) {
  if (!o.is_object()) return Fail("\"status\" must be an object");
  if (auto bad = unknown_key(
          o, {"attached", "updating", "fw", "hw", "board", "problem", "muted", "notify"})) {
    return Fail(*bad);
  }
  DialStatus status;
  // "attached" is the only required key of a status. The text fields accept null, and "muted" and
  // "notify" may be left out.
  auto attached = get_bool(o, "attached");
  if (!attached) return Fail(attached.error());
  status.attached = *attached;
  const std::pair<const char*, std::optional<std::string> DialStatus::*> texts[] = {
      {"updating", &DialStatus::updating},
      {"fw", &DialStatus::fw},
      {"hw", &DialStatus::hw},
      {"board", &DialStatus::board},
      {"problem", &DialStatus::problem},
  };
  for (const auto& [key, member] : texts) {
    auto text = get_optional_text(o, key);
    if (!text) return Fail(text.error());
    status.*member = std::move(*text);
  }
  // An absent or null "muted" leaves the DialStatus default untouched.
  if (o.contains("muted") && !o["muted"].is_null()) {
    auto muted = get_bool(o, "muted");
    if (!muted) return Fail(muted.error());
    status.muted = *muted;
  }
  if (o.contains("notify")) {
    // This reads the same notify_names table that encode uses for the Notify effect.
    auto notify = by_name(o, "notify", notify_names);
    if (!notify) return Fail(notify.error());
    status.notify = *notify;
  }
  return status;
}

std::expected<Start, std::string> decode_start(const json& o) {
  if (auto bad = unknown_key(o, {"saved", "cli_found", "desktop_installed", "now"})) {
    return Fail("start: " + *bad);
  }
  Start start;
  // Without "saved" the Start keeps a default-constructed Saved.
  if (o.contains("saved")) {
    auto saved = decode_saved(o["saved"]);
    if (!saved) return Fail(saved.error());
    start.saved = *saved;
  }
  // All three values are read before any is checked. Errors are reported in a fixed order:
  // cli_found, then desktop_installed, then now. Only desktop_installed falls back, to false.
  auto found = get_bool(o, "cli_found");
  auto installed = get_bool(o, "desktop_installed", false);
  auto now = get_time(o, "now");
  if (!found) return Fail("start: " + found.error());
  if (!installed) return Fail("start: " + installed.error());
  if (!now) return Fail("start: " + now.error());
  start.cli_found = *found;
  start.desktop_installed = *installed;
  start.now = *now;
  return start;
}

// Each event: its keys besides "event", and how to read them.
std::expected<Event, std::string> decode_event(const std::string& name, const json& o) {
  // "event" sits in the same object as the event's own keys, so it is always added to the allowed
  // list.
  auto keys = [&](std::initializer_list<std::string_view> known) -> std::optional<std::string> {
    std::vector<std::string_view> all(known);
    all.push_back("event");
    for (const auto& [key, value] : o.items()) {
      if (std::find(all.begin(), all.end(), key) == all.end()) {
        return name + ": unknown key " + in_quotes(key);
      }
    }
    return std::nullopt;
  };
  auto wrap = [&](auto value) -> std::expected<Event, std::string> {
    return Event{std::move(value)};
  };
// Declares var from expr and returns early on error, with the event name as prefix, e.g. "tick:
// missing \"now\"".
#define VELMORA_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return Fail(name + ": " + var.error());

  if (name == "tick") {
    if (auto bad = keys({"now", "desktop_running"})) return Fail(*bad);
    VELMORA_TRY(now, get_time(o, "now"));
    VELMORA_TRY(running, get_bool(o, "desktop_running", false));
    return wrap(Event::Tick{*now, *running});
  }
  if (name == "tray_opened") {
    if (auto bad = keys({"now", "desktop_installed"})) return Fail(*bad);
    VELMORA_TRY(now, get_time(o, "now"));
    VELMORA_TRY(installed, get_bool(o, "desktop_installed", false));
    return wrap(Event::TrayOpened{*now, *installed});
  }
  if (name == "cli_found") {
    if (auto bad = keys({"found"})) return Fail(*bad);
    VELMORA_TRY(found, get_bool(o, "found"));
    return wrap(Event::CliFound{*found});
  }
  if (name == "status") {
    if (auto bad = keys({"status"})) return Fail(*bad);
    // decode_status is passed o["status"], so presence is checked first. Indexing a missing key on
    // a const json is not allowed.
    if (!o.contains("status")) return Fail("status: missing \"status\"");
    VELMORA_TRY(status, decode_status(o["status"]));
    return wrap(Event::Status{std::move(*status)});
  }
  if (name == "watch_ended") {
    if (auto bad = keys({"code"})) return Fail(*bad);
    std::optional<std::int32_t> code;
    // An absent or null code gives an empty optional. Only integer values are read into the int32.
    if (o.contains("code") && !o["code"].is_null()) {
      if (!o["code"].is_number_integer()) return Fail("watch_ended: \"code\" must be an integer");
      code = o["code"].get<std::int32_t>();
    }
    return wrap(Event::WatchEnded{code});
  }
  if (name == "started") {
    if (auto bad = keys({"ok"})) return Fail(*bad);
    VELMORA_TRY(ok, get_bool(o, "ok"));
    return wrap(Event::Started{*ok});
  }
  if (name == "install_step") {
    if (auto bad = keys({"phrase"})) return Fail(*bad);
    VELMORA_TRY(phrase, get_text(o, "phrase"));
    return wrap(Event::InstallStep{std::move(*phrase)});
  }
  if (name == "installed") {
    if (auto bad = keys({"ok", "lines"})) return Fail(*bad);
    VELMORA_TRY(ok, get_bool(o, "ok"));
    VELMORA_TRY(lines, get_lines(o, "lines"));
    if (*ok && !lines->empty()) return Fail("installed: a success carries no lines");
    return wrap(Event::Installed{*ok, std::move(*lines)});
  }
  if (name == "signed_in_status") {
    if (auto bad = keys({"signed_in"})) return Fail(*bad);
    std::optional<bool> signed_in;
    if (o.contains("signed_in") && !o["signed_in"].is_null()) {
      VELMORA_TRY(flag, get_bool(o, "signed_in"));
      signed_in = *flag;
    }
    return wrap(Event::SignedInStatus{signed_in});
  }
  if (name == "cli_version") {
    if (auto bad = keys({"version"})) return Fail(*bad);
    VELMORA_TRY(version, get_optional_text(o, "version"));
    return wrap(Event::CliVersion{std::move(*version)});
  }
  if (name == "login") {
    if (auto bad = keys({"browser", "waiting", "done", "failure"})) return Fail(*bad);
    // keys() has already rejected everything else, so a size of 2 means "event" plus exactly one
    // of the four keys. For example, {"event":"login","done":true} passes, while adding "waiting"
    // makes 3 and fails.
    if (o.size() != 2) return Fail("login: give exactly one of browser, waiting, done, failure");
    if (o.contains("browser")) {
      VELMORA_TRY(url, get_text(o, "browser"));
      return wrap(Event::Login{{LoginEvent::Browser{std::move(*url)}}});
    }
    if (o.contains("waiting")) {
      VELMORA_TRY(text, get_text(o, "waiting"));
      return wrap(Event::Login{{LoginEvent::Waiting{std::move(*text)}}});
    }
    // A failure becomes Done carrying its text, and "done": true becomes Done with no text. That
    // is why "done": false is refused rather than given a meaning.
    if (o.contains("failure")) {
      VELMORA_TRY(text, get_text(o, "failure"));
      return wrap(Event::Login{{LoginEvent::Done{std::move(*text)}}});
    }
    VELMORA_TRY(done, get_bool(o, "done"));
    if (!*done) return Fail("login: write a failed sign-in as \"failure\" with its text");
    return wrap(Event::Login{{LoginEvent::Done{}}});
  }
  if (name == "login_item_registered") {
    if (auto bad = keys({"ok"})) return Fail(*bad);
    VELMORA_TRY(ok, get_bool(o, "ok"));
    return wrap(Event::LoginItemRegistered{*ok});
  }
  if (name == "menu") {
    if (auto bad = keys({"id"})) return Fail(*bad);
    VELMORA_TRY(command, by_name(o, "id", menu_ids));
    return wrap(Event::Menu{*command});
  }
  if (name == "act") {
    if (auto bad = keys({"action"})) return Fail(*bad);
    VELMORA_TRY(action, by_name(o, "action", action_names));
    return wrap(Event::Act{*action});
  }
  if (name == "window_closed") {
    if (auto bad = keys({})) return Fail(*bad);
    return wrap(Event::WindowClosed{});
  }
  if (name == "update_found") {
    if (auto bad = keys({"version"})) return Fail(*bad);
    VELMORA_TRY(version, get_optional_text(o, "version"));
    return wrap(Event::UpdateFound{std::move(*version)});
  }
  if (name == "update_installed") {
    if (auto bad = keys({})) return Fail(*bad);
    return wrap(Event::UpdateInstalled{});
  }
  if (name == "update_failed") {
    if (auto bad = keys({"failure"})) return Fail(*bad);
    VELMORA_TRY(failure, by_name(o, "failure", update_failure_names));
    return wrap(Event::UpdateFailed{*failure});
  }
  if (name == "logs_exported") {
    if (auto bad = keys({"reveal", "shown", "failure"})) return Fail(*bad);
    // A failure must stand alone beside "event". Otherwise both "reveal" and "shown" are required
    // strings.
    if (o.contains("failure")) {
      if (o.size() != 2) return Fail("logs_exported: a failure carries no paths");
      VELMORA_TRY(failure, by_name(o, "failure", export_failure_names));
      // The export failure goes into the error side of the LogsExported result, and the two paths
      // go into its value side.
      return wrap(Event::LogsExported{std::unexpected(*failure)});
    }
    VELMORA_TRY(reveal, get_text(o, "reveal"));
    VELMORA_TRY(shown, get_text(o, "shown"));
    return wrap(Event::LogsExported{ExportedLogs{std::move(*reveal), std::move(*shown)}});
  }
  if (name == "chatgpt_access") {
    if (auto bad = keys({"ax_trusted", "chatgpt_installed"})) return Fail(*bad);
    VELMORA_TRY(trusted, get_bool(o, "ax_trusted"));
    VELMORA_TRY(installed, get_bool(o, "chatgpt_installed"));
    return wrap(Event::ChatgptAccess{*trusted, *installed});
  }
  if (name == "ask_follow") {
    if (auto bad = keys({})) return Fail(*bad);
    return wrap(Event::AskFollow{});
  }
#undef VELMORA_TRY
  // Reached by any event name not matched above.
  return Fail("unknown event " + in_quotes(name));
}

// Declared ahead because encode_item and encode_menu call each other through submenus.
ordered_json encode_menu(const std::vector<MenuItem>& items);

ordered_json encode_item(const MenuItem& entry) {
  // Each menu item kind becomes an object keyed by its kind, with commands written through
  // menu_id. The final branch covers every remaining alternative as the plain string "separator".
  return std::visit(
      [](const auto& item) -> ordered_json {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, MenuItem::Label>) {
          return {{"label", item.text}};
        } else if constexpr (std::is_same_v<T, MenuItem::Item>) {
          return {{"item", item.label}, {"id", menu_id(item.command)}};
        } else if constexpr (std::is_same_v<T, MenuItem::Check>) {
          return {{"check", item.label}, {"id", menu_id(item.command)}, {"checked", item.checked}};
        } else if constexpr (std::is_same_v<T, MenuItem::Submenu>) {
          return {{"submenu", item.label}, {"items", encode_menu(item.items)}};
        } else {
          return "separator";
        }
      },
      entry.value);
}

ordered_json encode_menu(const std::vector<MenuItem>& items) {
  ordered_json list = ordered_json::array();
  for (const MenuItem& item : items) list.push_back(encode_item(item));
  return list;
}

ordered_json encode_saved(const Saved& s) {
  // The keys match the ones decode_saved accepts, so a "save" effect can be pasted back as a start
  // line's "saved".
  return {{"version", s.version},           {"cliSeen", s.cli_seen},
          {"askedSignIn", s.asked_sign_in}, {"loginItem", s.login_item},
          {"askedFollow", s.asked_follow},  {"askedAx", s.asked_ax}};
}

ordered_json encode_view(const std::optional<View>& view) {
  // An absent view encodes as null, e.g. {"show":null}.
  if (!view) return nullptr;
  return {{"screen", screen_name(view->screen)},
          {"phase", phase_name(view->phase)},
          {"lines", view->lines}};
}

ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

// Replaces every "@device_page@" in an expectation with config::device_page, so scenario files
// need not hard-code that page. The search resumes after the inserted text, so a page that itself
// contains the placeholder cannot loop forever. Only expectations pass through here, never the
// actual effects.
std::string with_settings(std::string expected) {
  static constexpr std::string_view placeholder = "@device_page@";
  for (std::size_t at = expected.find(placeholder); at != std::string::npos;
       at = expected.find(placeholder, at)) {
    expected.replace(at, placeholder.size(), config::device_page);
    at += std::string_view(config::device_page).size();
  }
  return expected;
}

std::expected<Input, std::string> decode(const json& line) {
  if (!line.is_object()) return Fail("a line must be a JSON object");
  // The presence of "event" alone tells a start line from an event line.
  if (!line.contains("event")) {
    auto start = decode_start(line);
    if (!start) return Fail(start.error());
    return Input{*start};
  }
  if (!line["event"].is_string()) return Fail("\"event\" must be a string");
  auto event = decode_event(line["event"].get<std::string>(), line);
  if (!event) return Fail(event.error());
  return Input{std::move(*event)};
}

ordered_json encode(const Effect& effect) {
  // Effects without data encode as bare strings, and effects with data as single-key objects, e.g.
  // {"sound":"on"}. The final else stands for every alternative not named above and writes
  // "open_accessibility_settings".
  return std::visit(
      [](const auto& e) -> ordered_json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Effect::FindCli>)
          return "find_cli";
        else if constexpr (std::is_same_v<T, Effect::StartWatch>)
          return "start_watch";
        else if constexpr (std::is_same_v<T, Effect::StopWatch>)
          return "stop_watch";
        else if constexpr (std::is_same_v<T, Effect::StartDevice>)
          return "start_device";
        else if constexpr (std::is_same_v<T, Effect::InstallCli>)
          return "install_cli";
        else if constexpr (std::is_same_v<T, Effect::CheckSignedIn>)
          return "check_signed_in";
        else if constexpr (std::is_same_v<T, Effect::CheckCliVersion>)
          return "check_cli_version";
        else if constexpr (std::is_same_v<T, Effect::SignIn>)
          return "sign_in";
        else if constexpr (std::is_same_v<T, Effect::CancelSignIn>)
          return "cancel_sign_in";
        else if constexpr (std::is_same_v<T, Effect::Sound>)
          return {{"sound", e.on ? "on" : "off"}};
        else if constexpr (std::is_same_v<T, Effect::Notify>)
          return {
              {"notify", kit::name_of(notify_names, e.you ? NotifyMode::You : NotifyMode::Full)}};
        else if constexpr (std::is_same_v<T, Effect::OpenUrl>)
          return {{"open_url", e.url}};
        else if constexpr (std::is_same_v<T, Effect::OpenDesktopApp>)
          return "open_desktop_app";
        else if constexpr (std::is_same_v<T, Effect::RegisterLoginItem>)
          return "register_login_item";
        else if constexpr (std::is_same_v<T, Effect::Save>)
          return {{"save", encode_saved(e.saved)}};
        else if constexpr (std::is_same_v<T, Effect::Log>)
          return {{"log", e.line}};
        else if constexpr (std::is_same_v<T, Effect::CheckUpdate>)
          return "check_update";
        else if constexpr (std::is_same_v<T, Effect::InstallUpdate>)
          return "install_update";
        else if constexpr (std::is_same_v<T, Effect::Menu>)
          return {{"menu", encode_menu(e.items)}};
        else if constexpr (std::is_same_v<T, Effect::Show>)
          return {{"show", encode_view(e.view)}};
        else if constexpr (std::is_same_v<T, Effect::About>)
          return {{"about", optional_text(e.credits)}};
        else if constexpr (std::is_same_v<T, Effect::Quit>)
          return "quit";
        else if constexpr (std::is_same_v<T, Effect::Relaunch>)
          return "relaunch";
        else if constexpr (std::is_same_v<T, Effect::ExportLogs>)
          return "export_logs";
        else if constexpr (std::is_same_v<T, Effect::Reveal>)
          return {{"reveal", e.path}};
        else if constexpr (std::is_same_v<T, Effect::PromptAccessibility>)
          return "prompt_accessibility";
        else
          return "open_accessibility_settings";
      },
      effect.value);
}

ordered_json encode(const Effects& effects) {
  // The array keeps the core's order of effects, and the comparison in run depends on that order.
  ordered_json list = ordered_json::array();
  for (const Effect& effect : effects) list.push_back(encode(effect));
  return list;
}

std::expected<std::string, std::string> Replay::feed(std::string_view line) {
  // Parsing with exceptions off returns a discarded value for text that is not JSON.
  const json parsed = json::parse(line, nullptr, false);
  if (parsed.is_discarded()) return Fail("not JSON");
  auto input = decode(parsed);
  if (!input) return Fail(input.error());
  Effects effects;
  // A start line always builds a new App and replaces any earlier one. This lets one scenario hold
  // several runs one after another.
  if (const auto* start = std::get_if<Start>(&*input)) {
    auto created =
        App::create(start->saved, start->cli_found, start->desktop_installed, start->now);
    app_.emplace(std::move(created.app));
    effects = std::move(created.effects);
  } else {
    // Until a start line has been fed, app_ is empty and every event is refused.
    if (!app_) return Fail("an event before the start line");
    effects = app_->handle(std::get<Event>(std::move(*input)));
  }
  // Compact dump output, the same text that core-replay prints and annotate writes after "=> ".
  return encode(effects).dump();
}

std::expected<std::vector<Step>, std::string> parse_scenario(std::string_view text) {
  std::vector<Step> steps;
  // Counts every physical line, skipped ones included, so error messages point at the real file
  // line.
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Once no newline remains, the rest of the text is the last line. A trailing newline therefore
    // adds no extra empty step.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    // Trailing CR, spaces and tabs are trimmed, so CR LF files read like LF files.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    // The text after "=>" keeps its leading space, which JSON parsing ignores. For example, "a\n=>
    // []" gives Step{1, "a", " []", 2}.
    if (line.starts_with("=>")) {
      // An expectation before any input, or a second one in a row, is an error, not an overwrite.
      if (steps.empty() || steps.back().expected) {
        return Fail("line " + std::to_string(number) + ": an expectation without its input line");
      }
      steps.back().expected = std::string(line.substr(2));
      steps.back().expected_line = number;
      continue;
    }
    // expected_line stays 0 until an "=>" line is attached.
    steps.push_back(Step{number, std::string(line), std::nullopt, 0});
  }
  return steps;
}

std::vector<Checked> run(const std::vector<Step>& steps) {
  std::vector<Checked> results;
  // A single Replay carries App state across all steps in order. After a failed feed, later steps
  // still run against whatever App exists.
  Replay replay;
  for (const Step& step : steps) {
    // Checked keeps a pointer into steps, so the steps vector must outlive the returned results
    // and must not be resized.
    Checked checked{&step, {}, false};
    auto actual = replay.feed(step.input);
    if (!actual) {
      // A step whose feed failed keeps ok false whatever its expectation says. check() catches the
      // "error: " prefix and stops with exit code 2.
      checked.actual = "error: " + actual.error();
    } else {
      checked.actual = *actual;
      if (step.expected) {
        const json expected = json::parse(with_settings(*step.expected), nullptr, false);
        // Comparing json values rather than text ignores whitespace and, since json objects are
        // sorted maps, key order. Array order still matters. An expectation that is not JSON just
        // gives false. The actual side came from dump(), so it always parses.
        checked.ok = !expected.is_discarded() && expected == json::parse(*actual);
      }
    }
    results.push_back(std::move(checked));
  }
  return results;
}

}  // namespace velmora::replay
