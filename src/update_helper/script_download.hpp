#pragma once
// The CLI's install script downloaded with libcurl, for the app's install (workflows/install.hpp
// tells why the script is downloaded whole before anything runs): https only, also after a
// redirect (at most 5); an HTTP error status, a cut transfer, a body over the size cap
// (update::helper::max_script_bytes) and a
// body without a known end (no Content-Length and not chunked, over HTTP/1) all fail. No curl
// program runs, so nothing of the user's curl configuration (~/.curlrc) applies.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::update_helper {

// Why a download failed: the limit passed, or what went wrong in words.
struct ScriptError {
  bool timed_out = false;
  std::string detail;
};

// Fetches url into the existing `file` within `within`; ca_file (tests only) is trusted in place
// of the system's CAs.
std::expected<void, ScriptError> download_script(const std::string& url,
                                                 const std::optional<std::string>& ca_file,
                                                 const std::filesystem::path& file,
                                                 std::chrono::milliseconds within);

}  // namespace velmora::update_helper
