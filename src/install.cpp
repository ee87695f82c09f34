/*
 * Installs the product by downloading a shell script with curl into a private temporary file and
 * running it twice through /bin/sh, first with --host, then with --desktop. While each run streams
 * lines, Progress logs a bounded number of step lines and reports each new step phrase through
 * on_step. The phrase is kept across both runs, so a repeat is not reported twice. A start
 * failure, timeout or nonzero exit stops at once with the last output lines to show; after both
 * runs succeed, the installed check decides the result.
 */
#include "install.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <velmora/config.hpp>

#include "account.hpp"
#include "json_line.hpp"
#include "log_text.hpp"

namespace velmora {

std::expected<Output, std::error_code> SystemShell::run(std::string_view command_line,
                                                        cli::Duration within,
                                                        const cli::LineHandler& on_line) const {
  // The whole command line is one argument to sh -c, so its quoting is the shell's; within is the
  // time limit handed to run_lines.
  return cli::run_lines(cli::Command{"/bin/sh", {"-c", std::string(command_line)}, {}}, within,
                        on_line);
}

namespace install {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view step_begins = "\xE2\x96\xB8";  // ▸
// A line starting with any of these markers counts as a step line for logging, but only
// step_begins lines are matched to a phrase.
constexpr std::array<std::string_view, 3> step_markers = {step_begins, "\xE2\x9C\x93",  // ✓
                                                          "\xE2\x9C\x97"};              // ✗

struct StepRow {
  std::string_view prefix;
  std::string_view phrase;
};
constexpr std::string_view installing_tmux = "Installing tmux\xE2\x80\xA6";
constexpr std::string_view downloading = "Downloading Velmora\xE2\x80\xA6";
// Matched in order against the text after the marker. Several prefixes share a phrase, so
// "downloading Node" and "Installing velmora" both report the downloading phrase, and Progress
// reports it once.
constexpr std::array<StepRow, 5> install_steps = {{
    {"Installing the managed tmux", installing_tmux},
    {"downloading tmux", installing_tmux},
    {"Installing the Velmora Node runtime", downloading},
    {"downloading Node", downloading},
    {"Installing velmora", downloading},
}};

constexpr std::string_view not_installed = "Velmora was not installed.";
constexpr std::string_view timed_out = "Setup timed out.";

// Reads errno right after the failing call, before anything else can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A private folder (0700) holding one empty file (0600) for the script; both go with it.
class TempScript {
 public:
  // mkdtemp and mkstemp replace the XXXXXX in the string's own buffer, which becomes the real
  // path. The folder belongs to made as soon as it exists, so a failing mkstemp still removes it
  // when made goes on return.
  static std::expected<TempScript, std::error_code> make() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(error);
    std::string folder = (base / "velmora-install-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(last_error());
    TempScript made(folder);
    std::string file = (made.folder_ / "script-XXXXXX").string();
    const int fd = ::mkstemp(file.data());
    if (fd < 0) return std::unexpected(last_error());
    ::close(fd);
    made.file_ = file;
    return made;
  }

  TempScript(TempScript&& other) noexcept
      : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
    // Clearing the source's folder_ leaves one owner, so the folder is removed once.
    other.folder_.clear();
  }
  TempScript(const TempScript&) = delete;
  TempScript& operator=(const TempScript&) = delete;
  TempScript& operator=(TempScript&&) = delete;
  ~TempScript() {
    if (folder_.empty()) return;
    std::error_code ignored;
    // Removal errors are ignored.
    fs::remove_all(folder_, ignored);
  }

  const fs::path& file() const { return file_; }

 private:
  explicit TempScript(fs::path folder) : folder_(std::move(folder)) {}
  fs::path folder_;
  fs::path file_;
};

// A word for /bin/sh that stays one word whatever it holds.
std::string sh_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Inside single quotes only the quote itself is special, so each quote closes the word, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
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
  Log& log;
  const OnStep& on_step;
  std::string_view label;
  unsigned step_lines = 0;
  std::optional<std::string_view> last_phrase;

  // step_lines stops at its maximum so it never wraps and starts logging again. The first
  // logged_step_lines step lines are logged, redacted and cut to step_chars. The next one logs a
  // single notice, and later ones nothing. Every cleaned line is checked for a phrase, and on_step
  // fires only when the phrase differs from the last one.
  void on_line(const std::string& raw) {
    const auto cleaned = clean(raw);
    if (!cleaned) return;
    if (is_step_line(*cleaned)) {
      if (step_lines < std::numeric_limits<unsigned>::max()) ++step_lines;
      if (step_lines <= logged_step_lines) {
        log.line("install: " + logged(*cleaned, step_chars));
      } else if (step_lines == logged_step_lines + 1) {
        log.line("install: " + std::string(label) + " more step lines not logged");
      }
    }
    const auto phrase = step_of(*cleaned);
    if (phrase && phrase != last_phrase) {
      last_phrase = phrase;
      on_step(*phrase);
    }
  }
};

// Standard output, then standard error, as cleaned lines.
std::vector<std::string> collected(const Output& output) {
  std::vector<std::string> lines;
  // All standard output lines come before all standard error lines, so their order in time is
  // lost; clean drops blank lines.
  for (const std::string_view stream : {std::string_view(output.stdout_text),
                                        std::string_view(output.stderr_text)}) {
    for (const auto line : json_line::split_lines(stream)) {
      if (auto cleaned = clean(line)) lines.push_back(std::move(*cleaned));
    }
  }
  return lines;
}

std::expected<Output, std::error_code> run_once(const Script& script, const Shell& shell,
                                                Progress& progress) {
  // Each run gets a new temporary script, which goes when temp leaves scope after shell.run
  // returns.
  auto temp = TempScript::make();
  if (!temp) return std::unexpected(temp.error());
  return shell.run(command_line(script, temp->file(), progress.label), script.limit,
                   [&](const std::string& line) { progress.on_line(line); });
}

std::string whole_seconds(cli::Duration limit) {
  // Truncates: a limit of 90.9 s reads "90".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::string script_url(std::string_view origin) {
  return std::string(origin) + config::install_script_path;
}

// The production script has no test CA file.
Script script() { return Script{script_url(config::install_script_host), std::nullopt, run_limit}; }

std::string command_line(const Script& script, const std::filesystem::path& file,
                         std::string_view label) {
  // Only https, also after a redirect; -f makes an HTTP error a failure of curl, and && runs
  // the script only when curl succeeded, so a failed or cut download never reaches the shell.
  std::string line = "curl --proto =https --proto-redir =https -fsSL";
  // Quoted like the paths, so a file name with spaces or quotes stays one word.
  if (script.test_ca_file) line += " --cacert " + sh_word(script.test_ca_file->string());
  line += " -o " + sh_word(file.string()) + " " + sh_word(script.url);
  // label is appended as it stands, unquoted, so it must be a single plain word such as --host.
  line += " && /bin/sh " + sh_word(file.string()) + " " + std::string(label);
  return line;
}

// Works back from the end: takes the text after the last carriage return and, if it is empty once
// made printable and trimmed, steps to the piece before. For "50%\r100%\r" the last piece is
// empty, so "100%" is returned. A line blank in every piece gives nullopt.
std::optional<std::string> clean(std::string_view raw) {
  // A line that redraws itself (a progress bar) shows its latest state last.
  std::size_t end = raw.size();
  for (;;) {
    // The end == 0 guard keeps end - 1 from wrapping around.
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
  // Only lines that begin with step_begins can name a phrase; the text after the marker is trimmed
  // before prefixes are compared.
  if (!cleaned.starts_with(step_begins)) return std::nullopt;
  const std::string_view text = cli::trim(cleaned.substr(step_begins.size()));
  for (const auto& row : install_steps) {
    if (text.starts_with(row.prefix)) return row.phrase;
  }
  return std::nullopt;
}

std::string logged(std::string_view text, std::size_t n) {
  // Redacts the home path pattern first, then keeps at most n characters.
  return account::first_chars(log::redact_with(text, log::home_pattern()), n);
}

// With no lines, only the fallback is shown and nothing is logged. Otherwise the last shown_lines
// lines are taken, each logged redacted and returned cut to shown_chars unredacted.
std::vector<std::string> shown(Log& log, const std::vector<std::string>& lines,
                               std::string_view fallback) {
  if (lines.empty()) return {std::string(fallback)};
  std::vector<std::string> result;
  const std::size_t first = lines.size() > shown_lines ? lines.size() - shown_lines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    log.line("install: last: " + logged(lines[i], shown_chars));
    result.push_back(account::first_chars(lines[i], shown_chars));
  }
  return result;
}

std::expected<void, std::vector<std::string>> install(const Shell& shell, Log& log,
                                                      const Installed& installed,
                                                      const OnStep& on_step) {
  return install_from(script(), shell, log, installed, on_step);
}

std::expected<void, std::vector<std::string>> install_from(const Script& script,
                                                           const Shell& shell, Log& log,
                                                           const Installed& installed,
                                                           const OnStep& on_step) {
  Progress progress{log, on_step, {}, 0, std::nullopt};
  std::vector<std::string> lines;
  for (const std::string_view label : {std::string_view("--host"), std::string_view("--desktop")}) {
    progress.label = label;
    // The step count starts over for each run, while last_phrase carries over.
    progress.step_lines = 0;
    const auto output = run_once(script, shell, progress);
    const std::string name = "install: " + std::string(label);
    if (!output) {
      const std::string error(cli::kind_text(output.error()));
      log.line(name + " could not start: " + error);
      return std::unexpected(std::vector<std::string>{error});
    }
    // Overwritten each run, so the lines shown on failure come from the latest run.
    lines = collected(*output);
    if (output->timed_out) {
      log.line(name + " timed out after " + whole_seconds(script.limit) + " s");
      return std::unexpected(shown(log, lines, timed_out));
    }
    log.line(output->code ? name + " exit " + std::to_string(*output->code)
                          : name + " killed by a signal");
    // A missing code, meaning a signal ended the shell, also differs from 0 and counts as failure.
    if (output->code != 0) return std::unexpected(shown(log, lines, not_installed));
  }
  // Checked once, after both runs exited with 0.
  if (installed()) return {};
  log.line("install: velmora not found after it");
  return std::unexpected(shown(log, lines, not_installed));
}

}  // namespace install
}  // namespace velmora
