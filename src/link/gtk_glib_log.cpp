#include "link/gtk_glib_log.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log/error_output.hpp"

namespace velmora::link {
namespace {

// The levels that end the process besides G_LOG_LEVEL_ERROR (G_DEBUG=fatal-warnings,
// g_log_set_always_fatal), read as the writer is installed.
GLogLevelFlags always_fatal = GLogLevelFlags(G_LOG_FATAL_MASK);

std::string_view level_word(GLogLevelFlags level) {
  if ((level & G_LOG_LEVEL_ERROR) != 0) return "error";
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) return "critical";
  if ((level & G_LOG_LEVEL_WARNING) != 0) return "warning";
  if ((level & G_LOG_LEVEL_MESSAGE) != 0) return "message";
  if ((level & G_LOG_LEVEL_INFO) != 0) return "info";
  if ((level & G_LOG_LEVEL_DEBUG) != 0) return "debug";
  return "log";
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_message(GLogLevelFlags level, const GLogField* fields, gsize count,
                               gpointer) {
  // A line that logs on its way out (it should not) is dropped rather than written again.
  thread_local bool inside = false;
  if (inside) return G_LOG_WRITER_HANDLED;
  inside = true;
  std::optional<std::string_view> domain;
  std::string_view message;
  bool old_api = false;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "GLIB_OLD_LOG_API") == 0) old_api = true;
  }
  try {
    // GLib's check takes the domain as a C string, which the field need not be.
    const std::string domain_c(domain.value_or(std::string_view()));
    if (g_log_writer_default_would_drop(level, domain ? domain_c.c_str() : nullptr) != FALSE) {
      inside = false;
      return G_LOG_WRITER_HANDLED;
    }
    // As GLib's own writer: a level made fatal ends the process after its line. The old API
    // (g_log) passes it on without the mark, and ends the process itself once this returns.
    const bool ends = (level & ((always_fatal & G_LOG_LEVEL_MASK) | G_LOG_FLAG_FATAL)) != 0;
    if (ends && !old_api) level = GLogLevelFlags(level | G_LOG_FLAG_FATAL);
    const std::string line = glib_line(domain_c, level, message);
    auto& out = log::standard_error();
    out.line(line);
    if (auto app = out.log()) app->line(line);
    // The process ends next: the line gets out first, unless nobody reads it.
    if (ends) out.flush(std::chrono::seconds(1), std::chrono::milliseconds(200));
  } catch (...) {
    // Out of memory: the message is lost.
  }
  inside = false;
  if ((level & G_LOG_FLAG_FATAL) != 0 && !old_api) {
    // As GLib's writer ends it: a debugger stops here unless the message came while logging.
    if ((level & G_LOG_FLAG_RECURSION) != 0) std::abort();
    G_BREAKPOINT();
    std::abort();
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_line(std::string_view domain, GLogLevelFlags level, std::string_view message) {
  std::string line(domain.empty() ? std::string_view("glib") : domain);
  line += ": ";
  line += level_word(level);
  line += ": ";
  // Its own line breaks (GTK's CSS parser, GDBus's errors have them) part words, as in the
  // message; the log's cleaning drops what other control characters there are.
  for (const char c : message) line.push_back(c == '\n' ? ' ' : c);
  return line;
}

void route_glib_log() {
  static const bool routed = [] {
    // Read without changing it: set and put back at once, before any writer runs.
    always_fatal = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
    g_log_set_always_fatal(always_fatal);
    g_log_set_writer_func(write_message, nullptr, nullptr);
    return true;
  }();
  (void)routed;
}

}  // namespace velmora::link
