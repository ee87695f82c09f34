/*
 * Installs the maker's tools by fetching an install script and running it twice through /bin/sh,
 * first with --host and then with --desktop. Each run has its own deadline, shared by the helper's
 * download and the script, and keeps the script in a private temporary folder that goes when its
 * iteration ends. Output lines stream through Progress, which logs the early step lines and
 * reports each new step phrase. A failure returns the lines to show the user; success needs both
 * runs to exit 0 and the installed check to pass afterwards.
 */
#include "workflows/install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <velmora/config.hpp>

#include "kit/files.hpp"
#include "kit/text.hpp"
#include "log/log_text.hpp"
#include "update/helper_client.hpp"

namespace velmora::workflows {

std::expected<cli::Output, std::error_code> SystemShell::run(
    std::string_view command_line, cli::Duration within, const cli::LineHandler& on_line) const {
  return cli::run_lines(cli::Command{"/bin/sh", {"-c", std::string(command_line)}, {}}, within,
                        on_line);
}

namespace install {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view step_begins = "\xE2\x96\xB8";                                // ▸
// A line starting with any of the three markers counts as a step line for the log; only the first
// marker can give a step phrase.
constexpr std::array<std::string_view, 3> step_markers = {step_begins, "\xE2\x9C\x93",  // ✓
                                                          "\xE2\x9C\x97"};              // ✗

struct StepRow {
  std::string_view prefix;
  std::string_view phrase;
};
constexpr std::string_view installing_tmux = "Installing tmux\xE2\x80\xA6";
constexpr std::string_view downloading = "Downloading Velmora\xE2\x80\xA6";
// Rows are tried in order against the text after the marker, and the first fitting prefix wins;
// two prefixes share each phrase, so one stage reports a single phrase.
constexpr std::array<StepRow, 5> install_steps = {{
    {"Installing the managed tmux", installing_tmux},
    {"downloading tmux", installing_tmux},
    {"Installing the Velmora Node runtime", downloading},
    {"downloading Node", downloading},
    {"Installing velmora", downloading},
}};

constexpr std::string_view not_installed = "Velmora was not installed.";
constexpr std::string_view timed_out = "Setup timed out.";
constexpr std::string_view not_downloaded = "The install script could not be downloaded.";

// A private folder (0700) holding one empty file (0600) for the script; both go with it.
struct TempScript {
  kit::TempFolder folder;
  fs::path file;
};

// The file's error is a plain error number, wrapped in the generic category; the file is released
// so that only the folder's removal deletes it.
std::expected<TempScript, std::error_code> temp_script() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return std::unexpected(error);
  auto folder = kit::TempFolder::make((base / "velmora-install-XXXXXX").string());
  if (!folder) return std::unexpected(folder.error());
  auto file = kit::TempFile::unique((folder->path() / "script-XXXXXX").string());
  if (!file) return std::unexpected(std::error_code(file.error(), std::generic_category()));
  fs::path path = file->path();
  file->release();  // it goes with the folder
  return TempScript{std::move(*folder), std::move(path)};
}

// A word for /bin/sh that stays one word whatever it holds.
std::string sh_word(std::string_view text) {
  // Single quotes stop all expansion; a quote inside closes the word, adds an escaped quote and
  // reopens, so a'b becomes 'a'\''b'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool is_step_line(std::string_view cleaned) {
  for (const auto marker : step_markers) {
    if (cleaned.starts_with(marker)) return true;
  }
  return false;
}

// The line handler's state for one install: the count per run, the phrase across both.
struct Progress {
  kit::Log& log;
  const OnStep& on_step;
  std::string_view label;
  unsigned step_lines = 0;
  std::optional<std::string_view> last_phrase;

  void on_line(const std::string& raw) {
    const auto cleaned = clean(raw);
    if (!cleaned) return;
    if (is_step_line(*cleaned)) {
      // The count stops at the largest value instead of wrapping to zero, which would start
      // logging step lines again.
      if (step_lines < std::numeric_limits<unsigned>::max()) ++step_lines;
      // The early step lines are logged cut to step_chars with the home folder redacted, then one
      // note per run, then nothing.
      if (step_lines <= logged_step_lines) {
        log.line("install: " + logged(*cleaned, step_chars));
      } else if (step_lines == logged_step_lines + 1) {
        log.line("install: " + std::string(label) + " more step lines not logged");
      }
    }
    const auto phrase = step_of(*cleaned);
    // last_phrase lives across both runs, so a phrase the --desktop run repeats from the --host
    // run is not sent again.
    if (phrase && phrase != last_phrase) {
      last_phrase = phrase;
      on_step(*phrase);
    }
  }
};

// Standard output, then standard error, as cleaned lines.
std::vector<std::string> collected(const cli::Output& output) {
  // Lines are grouped by stream, not in the order they were printed, and lines that clean to
  // nothing are dropped.
  std::vector<std::string> lines;
  for (const std::string_view stream :
       {std::string_view(output.stdout_text), std::string_view(output.stderr_text)}) {
    for (const auto line : kit::split_lines(stream)) {
      if (auto cleaned = clean(line)) lines.push_back(std::move(*cleaned));
    }
  }
  return lines;
}

// The words shown for a download helper that failed its job.
std::string_view helper_trouble(update::helper::Trouble trouble) {
  switch (trouble) {
    case update::helper::Trouble::NotStarted:
      return "the download helper could not start";
    case update::helper::Trouble::OtherBuild:
      return "the download helper is of another build";
    case update::helper::Trouble::Died:
      return "the download helper ended before its answer";
    case update::helper::Trouble::Hung:
      return "the download helper did not answer in time";
    case update::helper::Trouble::Garbled:
      break;
  }
  return "the download helper's answer is not understood";
}

class NoLog final : public kit::Log {
 public:
  void line(std::string_view) override {}
};

std::string whole_seconds(cli::Duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

cli::Duration left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  // Clamped at zero, so a download that used up the whole limit leaves the script no time instead
  // of a negative one.
  return left > cli::Duration::zero() ? std::chrono::duration_cast<cli::Duration>(left)
                                      : cli::Duration::zero();
}

}  // namespace

std::string script_url(std::string_view origin) {
  // The origin is joined to the configured path as is, with no separator added.
  return std::string(origin) + config::install_script_path;
}

Script script() { return Script{script_url(config::install_script_host), std::nullopt, run_limit}; }

std::expected<void, DownloadError> download(const Script& script, const std::filesystem::path& file,
                                            cli::Duration within, kit::Log* log,
                                            const Helper& helper) {
  // The helper's script limit is at least 1 ms: a within under 1 ms truncates to 0 ms, and max
  // makes it 1.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(within);
  const update::helper::Run how{
      .program = helper.program ? *helper.program : update::helper::program_beside_self(),
      .limit = limit,
      .grace = helper.grace,
      .unpack_limit = {},
      .area = "install: ",
  };
  NoLog no_log;
  const auto ended = update::helper::run(
      update::helper::Script{
          script.url,
          script.test_ca_file ? std::optional(script.test_ca_file->string()) : std::nullopt,
          std::max<std::int64_t>(limit.count(), 1), file.string()},
      how, log ? *log : no_log);
  // Hung is the only helper trouble that becomes a timeout; it carries no detail, and install_from
  // then shows only the timed-out words.
  if (!ended.last) {
    // A helper past the limit is the run's timeout; any other trouble, a failed download.
    if (ended.last.error() == update::helper::Trouble::Hung) {
      return std::unexpected(DownloadError{true, {}});
    }
    return std::unexpected(DownloadError{false, std::string(helper_trouble(ended.last.error()))});
  }
  if (std::holds_alternative<update::helper::Done>(*ended.last)) return {};
  if (const auto* failed = std::get_if<update::helper::Failed>(&*ended.last)) {
    return std::unexpected(DownloadError{failed->timed_out, failed->detail});
  }
  // An answer that is neither Done nor Failed is treated as garbled.
  return std::unexpected(
      DownloadError{false, std::string(helper_trouble(update::helper::Trouble::Garbled))});
}

std::string command_line(const std::filesystem::path& file, std::string_view label) {
  // The path is quoted as one shell word and the label follows unquoted, e.g. /bin/sh
  // '/tmp/x/script-ab12' --host.
  return "/bin/sh " + sh_word(file.string()) + " " + std::string(label);
}

std::optional<std::string> clean(std::string_view raw) {
  // A line that redraws itself (a progress bar) shows its latest state last.
  std::size_t end = raw.size();
  // Segments between carriage returns are tried from the last back to the first, and the first
  // non-empty after printable and trim wins: for "50%\r100%\r" the empty tail is skipped and
  // "100%" returned; a line blank in every segment gives nothing.
  for (;;) {
    const std::size_t cr = end == 0 ? std::string_view::npos : raw.rfind('\r', end - 1);
    const std::size_t begin = cr == std::string_view::npos ? 0 : cr + 1;
    const std::string printable = log::printable(raw.substr(begin, end - begin));
    const std::string_view trimmed = cli::trim(printable);
    if (!trimmed.empty()) return std::string(trimmed);
    if (cr == std::string_view::npos) return std::nullopt;
    end = cr;
  }
}

std::optional<std::string_view> step_of(std::string_view cleaned) {
  if (!cleaned.starts_with(step_begins)) return std::nullopt;
  const std::string_view text = cli::trim(cleaned.substr(step_begins.size()));
  for (const auto& row : install_steps) {
    if (text.starts_with(row.prefix)) return row.phrase;
  }
  return std::nullopt;
}

std::string logged(std::string_view text, std::size_t n) {
  return kit::first_chars(log::redact_with(text, log::home_pattern()), n);
}

std::vector<std::string> shown(kit::Log& log, const std::vector<std::string>& lines,
                               std::string_view fallback) {
  if (lines.empty()) return {std::string(fallback)};
  std::vector<std::string> result;
  const std::size_t first = lines.size() > shown_lines ? lines.size() - shown_lines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // The log gets each line with the home folder redacted; the user gets it unredacted, both cut
    // to shown_chars.
    log.line("install: last: " + logged(lines[i], shown_chars));
    result.push_back(kit::first_chars(lines[i], shown_chars));
  }
  return result;
}

std::expected<void, std::vector<std::string>> install(const Shell& shell, kit::Log& log,
                                                      const Installed& installed,
                                                      const OnStep& on_step) {
  return install_from(script(), shell, log, installed, on_step);
}

std::expected<void, std::vector<std::string>> install_from(const Script& script, const Shell& shell,
                                                           kit::Log& log,
                                                           const Installed& installed,
                                                           const OnStep& on_step,
                                                           const Fetch& fetch) {
  // One Progress serves both runs; its label and step count are reset per run below, its last
  // phrase is not.
  Progress progress{log, on_step, {}, 0, std::nullopt};
  std::vector<std::string> lines;
  for (const std::string_view label : {std::string_view("--host"), std::string_view("--desktop")}) {
    progress.label = label;
    progress.step_lines = 0;
    const std::string name = "install: " + std::string(label);
    // The download and the script share the run's limit.
    const auto deadline = std::chrono::steady_clock::now() + script.limit;
    const auto timed_out_line = name + " timed out after " + whole_seconds(script.limit) + " s";
    auto temp = temp_script();
    std::expected<cli::Output, std::error_code> output = std::unexpected(std::error_code());
    if (!temp) {
      output = std::unexpected(temp.error());
    } else if (const auto fetched = fetch ? fetch(script, temp->file, script.limit)
                                          : download(script, temp->file, script.limit, &log);
               !fetched) {
      // A download timeout shows only the timed-out words, since no script output exists yet.
      if (fetched.error().timed_out) {
        log.line(timed_out_line);
        return std::unexpected(shown(log, {}, timed_out));
      }
      log.line(name + " download failed: " + fetched.error().detail);
      return std::unexpected(std::vector<std::string>{
          std::string(not_downloaded), kit::first_chars(fetched.error().detail, shown_chars)});
    } else {
      output = shell.run(command_line(temp->file, label), left_until(deadline),
                         [&](const std::string& line) { progress.on_line(line); });
    }
    if (!output) {
      // A script that could not be started, or a missing temporary folder, shows the error kind's
      // words alone.
      const std::string error(cli::kind_text(output.error()));
      log.line(name + " could not start: " + error);
      return std::unexpected(std::vector<std::string>{error});
    }
    lines = collected(*output);
    if (output->timed_out) {
      log.line(timed_out_line);
      return std::unexpected(shown(log, lines, timed_out));
    }
    log.line(output->code ? name + " exit " + std::to_string(*output->code)
                          : name + " killed by a signal");
    // A run killed by a signal has no code and so fails here too, as any nonzero exit does.
    if (output->code != 0) return std::unexpected(shown(log, lines, not_installed));
  }
  // lines hold the --desktop run's output, shown if the check after both runs fails.
  if (installed()) return {};
  log.line("install: velmora not found after it");
  return std::unexpected(shown(log, lines, not_installed));
}

}  // namespace install
}  // namespace velmora::workflows
