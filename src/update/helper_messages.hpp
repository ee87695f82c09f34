#pragma once
// What the app and its update helper (velmora-update, the only program of the app that links the
// network, archive and signature libraries) say to each other: one compact JSON object per line,
// each with a "type". The app starts the helper for one job and writes that job's line to its
// standard input; the helper answers on its standard output, "ready" first, then at most one
// "unpacking" and one last line. Both sides use this codec: a line that is not one of these
// messages, complete and well typed, is refused with the reason, never read with defaults.
//
// App to helper, one of:
//   check    {config, limitMs}: the manifest's download and reading
//   install  {config, release, limitMs, bundle, executable}: the archive's download, its
//            signature check, its unpacking and the bundle's swap
//   script   {url, caFile, limitMs, file}: the CLI's install script downloaded into file
// Helper to app:
//   ready     {version, build}: the helper's protocol version and build; the app refuses others
//   unpacking the download is verified, the unpacking begins (an install's second phase)
//   found     {release}: the check's answer, null when nothing newer is offered
//   done      the install or the script's download succeeded
//   failed    {kind, detail, timedOut}: why the job failed (an updater::ErrorKind's name for the
//             update jobs)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/updater.hpp"

namespace velmora::update::helper {

// Raised with any change above.
inline constexpr int version = 1;
// The longest line either side reads: a job, a manifest's release.
inline constexpr std::size_t max_line = 64 << 10;

// The largest install script the script job takes.
inline constexpr std::size_t max_script_bytes = std::size_t{8} << 20;

// The build the helper must be of: the app's version.
std::string_view build();

struct Check {
  updater::Config config;
  std::int64_t limit_ms = 0;
  bool operator==(const Check&) const = default;
};
struct Install {
  updater::Config config;
  updater::Release release;
  std::int64_t limit_ms = 0;
  std::string bundle;
  std::string executable;
  bool operator==(const Install&) const = default;
};
struct Script {
  std::string url;
  std::optional<std::string> ca_file;
  std::int64_t limit_ms = 0;
  std::string file;
  bool operator==(const Script&) const = default;
};
using Job = std::variant<Check, Install, Script>;

struct Ready {
  int version = helper::version;
  std::string build;
  bool operator==(const Ready&) const = default;
};
struct Unpacking {
  bool operator==(const Unpacking&) const = default;
};
struct Found {
  std::optional<updater::Release> release;
  bool operator==(const Found&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string kind;
  std::string detail;
  bool timed_out = false;
  bool operator==(const Failed&) const = default;
};
using Reply = std::variant<Ready, Unpacking, Found, Done, Failed>;

std::string encode(const Job& job);
std::string encode(const Reply& reply);
std::expected<Job, std::string> decode_job(std::string_view line);
std::expected<Reply, std::string> decode_reply(std::string_view line);

// The names of the updater's error kinds as the helper sends them.
std::string_view kind_name(updater::ErrorKind kind);
std::optional<updater::ErrorKind> kind_of(std::string_view name);

}  // namespace velmora::update::helper
