#pragma once
// Installing the companion CLI with the maker's install script: once for this computer
// ("--host") and, after that succeeded, once for the maker's desktop app ("--desktop"). Each run
// first downloads the script over HTTPS only into a private temporary file (in the update helper,
// velmora-update, the program of the app that links the network library), and runs
// /bin/sh on it only when the download is known to be complete: a script piped straight into the
// shell would run when the download fails (an empty script exits 0) and run half a script when
// the connection drops. A body whose end is only the connection's close is refused: without
// TLS close_notify a cut there looks like the end. No curl program runs, so nothing of the
// user's curl configuration (~/.curlrc) applies.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/cli_run.hpp"
#include "cli/cli_types.hpp"
#include "core/types.hpp"
#include "update/helper_messages.hpp"

namespace velmora::workflows {

// Runs one command line with /bin/sh -c.
class Shell {
 public:
  virtual ~Shell() = default;
  // Feeds every line of standard output and standard error to on_line on the calling thread,
  // kills the process group at the limit; the error is the start's.
  virtual std::expected<cli::Output, std::error_code> run(
      std::string_view command_line, cli::Duration within,
      const cli::LineHandler& on_line) const = 0;
};

class SystemShell final : public Shell {
 public:
  std::expected<cli::Output, std::error_code> run(std::string_view command_line,
                                                  cli::Duration within,
                                                  const cli::LineHandler& on_line) const override;
};

namespace install {

inline constexpr auto run_limit = std::chrono::seconds(600);
inline constexpr std::size_t logged_step_lines = 200;
inline constexpr std::size_t step_chars = 512;
inline constexpr std::size_t shown_lines = 4;
inline constexpr std::size_t shown_chars = 120;

// The largest install script taken.
inline constexpr std::size_t max_script_bytes = update::helper::max_script_bytes;

// Where the script comes from and how long each run (download and script) may take.
struct Script {
  std::string url;
  // Tests only: a CA bundle in place of the system's. Production leaves it empty; nothing of
  // the user's environment is read for it.
  std::optional<std::filesystem::path> test_ca_file;
  cli::Duration limit = run_limit;
};

// The update helper that downloads: none, velmora-update beside the running executable; and its
// time beyond the download's limit to start and end.
struct Helper {
  std::optional<std::filesystem::path> program;
  std::chrono::milliseconds grace = std::chrono::seconds(10);
};

// Why a download failed: the run's limit passed, or what went wrong in words.
struct DownloadError {
  bool timed_out = false;
  std::string detail;
};

// Fetches script.url into `file` within `within`; the whole body or an error. Empty: `download`
// with the install's log.
using Fetch = std::function<std::expected<void, DownloadError>(
    const Script& script, const std::filesystem::path& file, cli::Duration within)>;

// The download, in the update helper with libcurl: https only, also after a redirect (at most
// 5); an HTTP error status, a cut transfer, a body over max_script_bytes and a body without a
// known end (no Content-Length and not chunked, over HTTP/1) all fail, as does the helper when it
// fails its job (its troubles and standard error go to the log, when given). A helper past the
// limit is a timeout.
std::expected<void, DownloadError> download(const Script& script, const std::filesystem::path& file,
                                            cli::Duration within, kit::Log* log = nullptr,
                                            const Helper& helper = {});

// The install-script origin of the build-time configuration and the fixed path.
std::string script_url(std::string_view origin);
// script_url of the configured origin, with the run limit.
Script script();

// The command line of one run: /bin/sh on the downloaded `file` with label ("--host" or
// "--desktop") as its argument.
std::string command_line(const std::filesystem::path& file, std::string_view label);

// The cleaned text of a raw output line: its last segment (at carriage returns) that is not
// blank once printable and trimmed; nothing when every segment is blank.
std::optional<std::string> clean(std::string_view raw);

// The progress phrase of a cleaned step line ("▸" and a known step), or nothing.
std::optional<std::string_view> step_of(std::string_view cleaned);

// The text redacted for the log (the home directory shown as "~") and cut to n characters.
std::string logged(std::string_view text, std::size_t n);

// The last four lines, cut to 120 characters, each logged as "install: last: "; only the
// fallback when there are no lines.
std::vector<std::string> shown(kit::Log& log, const std::vector<std::string>& lines,
                               std::string_view fallback);

using Installed = std::function<bool()>;
using OnStep = std::function<void(std::string_view)>;  // a static phrase

// Both runs, then the installed check. Failure carries the lines to show.
std::expected<void, std::vector<std::string>> install(const Shell& shell, kit::Log& log,
                                                      const Installed& installed,
                                                      const OnStep& on_step);
std::expected<void, std::vector<std::string>> install_from(const Script& script, const Shell& shell,
                                                           kit::Log& log,
                                                           const Installed& installed,
                                                           const OnStep& on_step,
                                                           const Fetch& fetch = {});

}  // namespace install
}  // namespace velmora::workflows
