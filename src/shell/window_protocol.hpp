#pragma once
// What the app and its window host (velmora-window, the only program of the app that links
// WebKit) say to each other: one compact JSON object per line (shell/gtk_channel.hpp) over the
// host's standard input (app to host) and output (host to app). Every message has a "type".
//
// App to host, in this order: "config" first, then any of the others.
//   config  {version, title, width, height, skipTaskbar, startPage, csp,
//            files: {"/index.html": {contentType, text}, …}, icon: {size, rgba (base64)}}
//   show, hide, focus
//   event   {name, payload}: run in the page as window.__velmoraDispatch(name, payload)
//   answer  {id, value} or {id, error}: to the page's command of that id
// Host to app:
//   ready   {version}: first, before anything else
//   command {id, message}: the page's message as JSON text ({cmd, args}), answered once
//   close   the window's close button was pressed (the window stays as it is)
// The end of the host's input asks it to end: it releases its view, sees WebKit's processes end
// and reaped, and exits with 0.

#include <string_view>

namespace velmora::shell::window_protocol {

// Raised with any change above that the other side cannot ignore; a host of another version is
// ended by the app (an update replaced the bundle before the app was relaunched).
inline constexpr int version = 1;

inline constexpr std::string_view config = "config";
inline constexpr std::string_view show = "show";
inline constexpr std::string_view hide = "hide";
inline constexpr std::string_view focus = "focus";
inline constexpr std::string_view event = "event";
inline constexpr std::string_view answer = "answer";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view command = "command";
inline constexpr std::string_view close = "close";

}  // namespace velmora::shell::window_protocol
