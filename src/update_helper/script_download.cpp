/*
 * Downloads the install script with libcurl into an existing file, streaming the body through a
 * write callback that enforces the size cap. download_script opens the file and configures one
 * easy handle. It runs the transfer and closes the file. Only then does it map the outcome,
 * checking in this order: timeout, size, write error, other curl errors, close error, and last a
 * body whose end was only the connection's close. curl_ready initialises libcurl's global state
 * once per process.
 */
#include "update_helper/script_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "cli/cli_text.hpp"
#include "update/helper_messages.hpp"

namespace velmora::update_helper {
namespace {

// The static is initialised once, thread-safely; a failed initialisation is remembered and never
// retried.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The body goes straight to the script file, up to the size cap.
struct Sink {
  // Not owned by the Sink; download_script closes it after the transfer.
  int fd = -1;
  std::size_t written = 0;
  bool over = false;
  int error = 0;
};

// Returning anything other than n makes curl abort the transfer. The cap is checked before any
// byte of this chunk is written, so the file never grows past max_script_bytes.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->written + n > update::helper::max_script_bytes) {
    sink->over = true;
    return 0;
  }
  // write may take fewer bytes than asked, so this loops until the whole chunk is written,
  // retrying after EINTR.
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

// Only the last coding counts: "gzip, chunked" is chunked, "chunked, gzip" is not. OR-ing 0x20
// folds ASCII capitals, so "Chunked" matches.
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
  // HTTP/2 and later frame each body themselves.
  long version = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      version >= CURL_HTTP_VERSION_2_0) {
    return true;
  }
  // curl reports -1 when no length was announced.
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
  // No Transfer-Encoding header at all means no known end. With several, the last one (index
  // amount - 1) is the one read.
  if (!nth(0) || (header->amount > 1 && !nth(header->amount - 1))) return false;
  return last_coding_is_chunked(header->value);
}

std::unexpected<ScriptError> failed(std::string detail) {
  return std::unexpected(ScriptError{false, std::move(detail)});
}

}  // namespace

std::expected<void, ScriptError> download_script(const std::string& url,
                                                 const std::optional<std::string>& ca_file,
                                                 const std::filesystem::path& file,
                                                 std::chrono::milliseconds within) {
  if (!curl_ready()) return failed("curl cannot start");
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   curl_easy_cleanup);
  if (!handle) return failed("curl cannot start");
  // Without O_CREAT the file must already exist, and O_TRUNC empties it. O_NOFOLLOW refuses a
  // symbolic link as the last path component.
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failed(std::string("cannot open the script file: ") + std::strerror(errno));
  Sink sink{fd};
  CURL* h = handle.get();
  char error_text[CURL_ERROR_SIZE] = {};
  // Clamped to at least 1 ms because 0 means no timeout to libcurl, and clamped to fit a long.
  const long ms = static_cast<long>(
      std::clamp<std::int64_t>(within.count(), 1, std::numeric_limits<long>::max()));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // https is required both for the first request and for every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // An HTTP status of 400 or above then fails the transfer instead of saving an error page.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  // Refuses early a body announced larger than the cap; keep_body still enforces the cap when no
  // length is given.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(update::helper::max_script_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velmora-device-install");
  if (ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
    // Clearing the CA path leaves ca_file as the only trust source.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode code = curl_easy_perform(h);
  // The file is closed before any outcome is mapped, so every return after the open leaves no
  // descriptor behind.
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  const auto not_written = [](int error) {
    return failed(std::string("cannot write the script: ") + std::strerror(error));
  };
  // A timeout is reported first and is the only error with timed_out set.
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(ScriptError{true, error_text});
  // Either curl's own check of the announced size or keep_body's cap can stop an oversized body.
  if (code == CURLE_FILESIZE_EXCEEDED || sink.over) {
    return failed("the script is larger than " +
                  std::to_string(update::helper::max_script_bytes >> 20) + " MiB");
  }
  // A refused write makes curl fail as well, so the saved errno is checked before the generic curl
  // error to give the precise cause.
  if (sink.error != 0) return not_written(sink.error);
  if (code != CURLE_OK) {
    return failed(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  if (close_error != 0) return not_written(close_error);
  // A body shorter than its announced length is a cut transfer, which curl reports above.
  if (!known_end(h)) return failed("the server did not say where the script ends");
  return {};
}

}  // namespace velmora::update_helper
