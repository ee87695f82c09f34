#include "workflows/install.hpp"

#include <curl/curl.h>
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
constexpr std::array<std::string_view, 3> step_markers = {step_begins, "\xE2\x9C\x93",  // ✓
                                                          "\xE2\x9C\x97"};              // ✗

struct StepRow {
  std::string_view prefix;
  std::string_view phrase;
};
constexpr std::string_view installing_tmux = "Installing tmux\xE2\x80\xA6";
constexpr std::string_view downloading = "Downloading Velmora\xE2\x80\xA6";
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
std::vector<std::string> collected(const cli::Output& output) {
  std::vector<std::string> lines;
  for (const std::string_view stream :
       {std::string_view(output.stdout_text), std::string_view(output.stderr_text)}) {
    for (const auto line : kit::split_lines(stream)) {
      if (auto cleaned = clean(line)) lines.push_back(std::move(*cleaned));
    }
  }
  return lines;
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The body goes straight to the script file, up to the size cap.
struct Sink {
  int fd = -1;
  std::size_t written = 0;
  bool over = false;
  int error = 0;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->written + n > max_script_bytes) {
    sink->over = true;
    return 0;
  }
  for (std::size_t done = 0; done < n;) {
    const ssize_t wrote = ::write(sink->fd, data + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      sink->error = errno;
      return 0;
    }
    done += static_cast<std::size_t>(wrote);
  }
  sink->written += n;
  return n;
}

bool last_coding_is_chunked(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  const std::string_view last =
      cli::trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
  constexpr std::string_view chunked = "chunked";
  if (last.size() != chunked.size()) return false;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if ((last[i] | 0x20) != chunked[i]) return false;
  }
  return true;
}

// Whether the final response's body had an end of its own: a length, a last chunk, or the
// framing of HTTP/2 and later. Otherwise only the connection's close ended it, which a cut
// connection looks like too.
bool known_end(CURL* h) {
  long version = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      version >= CURL_HTTP_VERSION_2_0) {
    return true;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    return true;
  }
  // The last Transfer-Encoding header of the last request (-1: after any redirect).
  curl_header* header = nullptr;
  const auto nth = [&](std::size_t index) {
    return curl_easy_header(h, "Transfer-Encoding", index, CURLH_HEADER, -1, &header) == CURLHE_OK;
  };
  if (!nth(0) || (header->amount > 1 && !nth(header->amount - 1))) return false;
  return last_coding_is_chunked(header->value);
}

std::unexpected<DownloadError> failed(std::string detail) {
  return std::unexpected(DownloadError{false, std::move(detail)});
}

std::string whole_seconds(cli::Duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

cli::Duration left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return left > cli::Duration::zero() ? std::chrono::duration_cast<cli::Duration>(left)
                                      : cli::Duration::zero();
}

}  // namespace

std::string script_url(std::string_view origin) {
  return std::string(origin) + config::install_script_path;
}

Script script() { return Script{script_url(config::install_script_host), std::nullopt, run_limit}; }

std::expected<void, DownloadError> download(const Script& script, const std::filesystem::path& file,
                                            cli::Duration within) {
  if (!curl_ready()) return failed("curl cannot start");
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   curl_easy_cleanup);
  if (!handle) return failed("curl cannot start");
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failed(std::string("cannot open the script file: ") + std::strerror(errno));
  Sink sink{fd};
  CURL* h = handle.get();
  char error_text[CURL_ERROR_SIZE] = {};
  const long ms = static_cast<long>(std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(within).count(), 1,
      std::numeric_limits<long>::max()));
  curl_easy_setopt(h, CURLOPT_URL, script.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_script_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velmora-device-install");
  if (script.test_ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, script.test_ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode code = curl_easy_perform(h);
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  const auto not_written = [](int error) {
    return failed(std::string("cannot write the script: ") + std::strerror(error));
  };
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(DownloadError{true, error_text});
  if (code == CURLE_FILESIZE_EXCEEDED || sink.over) {
    return failed("the script is larger than " + std::to_string(max_script_bytes >> 20) + " MiB");
  }
  if (sink.error != 0) return not_written(sink.error);
  if (code != CURLE_OK) {
    return failed(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  if (close_error != 0) return not_written(close_error);
  // A body shorter than its announced length is a cut transfer, which curl reports above.
  if (!known_end(h)) return failed("the server did not say where the script ends");
  return {};
}

std::string command_line(const std::filesystem::path& file, std::string_view label) {
  return "/bin/sh " + sh_word(file.string()) + " " + std::string(label);
}

std::optional<std::string> clean(std::string_view raw) {
  // A line that redraws itself (a progress bar) shows its latest state last.
  std::size_t end = raw.size();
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
    } else if (const auto fetched = fetch(script, temp->file, script.limit); !fetched) {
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
    if (output->code != 0) return std::unexpected(shown(log, lines, not_installed));
  }
  if (installed()) return {};
  log.line("install: velmora not found after it");
  return std::unexpected(shown(log, lines, not_installed));
}

}  // namespace install
}  // namespace velmora::workflows
