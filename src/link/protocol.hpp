#pragma once
// What the app and its window program (velmora-window, the only one of the app that links
// WebKit) say to each other: one compact JSON object per line, each with a "type", over the
// program's standard input (app to program) and output (program to app). Both sides use this one
// codec: a line that is not one of these messages, complete and well typed, is refused with the
// reason, never read with defaults. Other keys are ignored.
//
// App to program: hello first, then any of the others.
//   hello   {version, skipTaskbar}
//   show    {time?}  time: the X server time of the user's request, when the user asked; a show
//           without it never takes the focus from another application
//   hide
//   focus   {time?}  to the front with the keyboard focus, with the user's time when the user asked
//   event   {name, payload}: handed to the page as window.__velmoraDispatch(name, the payload's
//           JSON text), which reads it as data
//   answer  {id, value} or {id, error}: to the page's command of that id
// Program to app: ready first, then any of the others.
//   ready   {version}
//   command {id, name, args}: the page's command, answered once
//   close   the user asked to close the window (it stays as it is until told)
//   notice  {text}: what went wrong inside the program (the page's process ended, an event the
//           page did not take), for the app's log; a text over max_notice bytes is cut there
// The end of the program's input asks it to end. A line to the app over max_line_to_app bytes is
// refused unread: reading it would hold up the app's main thread.
//
// Payloads, values and args are JSON that the protocol does not read: they travel as the text
// their writer produced (kit::JsonText), spliced into the line and cut out of it again, so the
// view reaches the page as the core wrote it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/json.hpp"

namespace velmora::link::protocol {

// Raised with any change above; the two sides refuse each other's other versions (an update
// replaced the bundle before the app was relaunched).
inline constexpr int version = 3;

// The longest line the app reads from its window program: commands and notices are far shorter.
inline constexpr std::size_t max_line_to_app = 64 << 10;
// The most bytes of a notice's text the app takes: a longer one is cut (kit::cut) to a text of at
// most this many, the count of bytes left out included.
inline constexpr std::size_t max_notice = 2 << 10;

struct Hello {
  int version = protocol::version;
  bool skip_taskbar = false;
  bool operator==(const Hello&) const = default;
};
struct Show {
  std::optional<std::uint32_t> time;
  bool operator==(const Show&) const = default;
};
struct Hide {
  bool operator==(const Hide&) const = default;
};
struct Focus {
  std::optional<std::uint32_t> time;
  bool operator==(const Focus&) const = default;
};
struct Event {
  std::string name;
  kit::JsonText payload = kit::JsonText::null();
  bool operator==(const Event&) const = default;
};
struct Answer {
  std::uint64_t id = 0;
  // The command's answer, or the error the page's promise rejects with.
  std::expected<kit::JsonText, std::string> value = kit::JsonText::null();
  bool operator==(const Answer&) const = default;
};
using ToWindow = std::variant<Hello, Show, Hide, Focus, Event, Answer>;

struct Ready {
  int version = protocol::version;
  bool operator==(const Ready&) const = default;
};
struct Command {
  std::uint64_t id = 0;
  std::string name;
  kit::JsonText args = kit::JsonText::empty_object();  // an object
  bool operator==(const Command&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
using ToApp = std::variant<Ready, Command, Close, Notice>;

// One line, without its line feed.
std::string encode(const ToWindow& message);
std::string encode(const ToApp& message);
// The message of one line (without its line feed), or why it is refused.
std::expected<ToWindow, std::string> decode_to_window(std::string_view line);
std::expected<ToApp, std::string> decode_to_app(std::string_view line);

// The page's own message, {cmd, args} with args an object (none: {}): the command's name and
// args, or why it is refused.
struct PageCommand {
  std::string name;
  kit::JsonText args;
};
std::expected<PageCommand, std::string> read_page_command(std::string_view message);

// The value cutter behind the raw members: the text of the value of the top-level member `key`
// of a JSON object text already read as valid with no key twice, cut out as it stands, not
// decoded. The key is compared as written, so it must hold no backslash or quotation mark;
// nothing when no member is written with it.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key);

}  // namespace velmora::link::protocol
