#pragma once
// GLib's log writer of both programs: every message of GLib, GTK, GDK, the tray library and
// WebKit becomes one line "<log domain>: <level>: <message>" that takes the way of the app's own
// lines: standard error as log::standard_error() writes it (cleaned, redacted, bounded, budgeted
// per domain, never waited on), and the app's log when standard error has one
// (log::ErrorOutput::set_log). What GLib's own writer would drop (debug and info unless
// G_MESSAGES_DEBUG names their domain) is dropped; a fatal message still ends the process.

#include <glib.h>

#include <string>
#include <string_view>

namespace velmora::link {

// Installs the writer for the process, once (GLib takes one writer per process); any thread,
// before GLib's first message is best.
void route_glib_log();

// The line of one message: "<domain>: <level word>: <message>", "glib" for no domain, the level
// word as GLib names it ("error", "critical", "warning", "message", "info", "debug"); a line
// feed in the message becomes a space.
std::string glib_line(std::string_view domain, GLogLevelFlags level, std::string_view message);

}  // namespace velmora::link
