#pragma once
// The update component: fetches the release manifest over HTTPS, decides whether it offers a
// newer version, downloads the archive and verifies its minisign signature, and replaces the
// application bundle in place. It never restarts anything.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/bundle_swap.hpp"
#include "update/updater_manifest.hpp"

namespace velmora::update::updater {

struct Config {
  std::string endpoint;  // the manifest's HTTPS address
  std::string pubkey;    // base64 of the minisign ".pub" file text
  bool require_signed_version = true;
  std::string current_version;  // ours; only a strictly greater release is an update
  std::string platform = std::string(platform_key());
  // A CA bundle to trust instead of the system's (tests); none: the system's.
  std::optional<std::string> ca_file;
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_archive_bytes = std::size_t{256} << 20;
  bundle_swap::Limits unpack_limits = {};
  bool operator==(const Config&) const = default;
};

enum class ErrorKind : std::uint8_t {
  Settings,               // the configuration cannot make an updater
  Network,                // connection, TLS, a dropped transfer
  NotHttps,               // an address or a redirect with another scheme than https
  Timeout,                // the time limit ran out
  Http,                   // a status other than success
  TooLarge,               // over the size cap
  Manifest,               // not a manifest of our format, or an unusable version
  NoPlatform,             // the manifest has no entry for this platform
  SignatureDecode,        // not base64, not text, or not a minisign signature file
  SignatureInvalid,       // another key, another algorithm, or it does not verify
  SignedVersionMissing,   // the trusted comment names no version
  SignedVersionMismatch,  // it names another version than the manifest
  Install,                // the bundle could not be replaced
};

struct Error {
  ErrorKind kind;
  std::string detail;
};

class Update {
 public:
  const std::string& version() const { return release_.version; }
  const Release& release() const { return release_; }
  void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }
  // The archive's bytes, once their signature has been verified.
  std::expected<std::vector<std::uint8_t>, Error> download() const;
  // Replaces `bundle` with the archive's bundle, which must hold Contents/MacOS/<executable>.
  std::expected<void, Error> install(std::span<const std::uint8_t> archive,
                                     const std::filesystem::path& bundle,
                                     std::string_view executable) const;

 private:
  friend class Updater;
  Update(Config config, Release release, std::chrono::milliseconds timeout)
      : config_(std::move(config)), release_(std::move(release)), timeout_(timeout) {}
  Config config_;
  Release release_;
  std::chrono::milliseconds timeout_;
};

class Updater {
 public:
  // The endpoint must be an HTTPS URL and our own version a version.
  static std::expected<Updater, Error> make(Config config, std::chrono::milliseconds timeout);
  // None when the manifest offers nothing newer than our version (or the server answers 204).
  std::expected<std::optional<Update>, Error> check() const;
  // The update of a release an earlier check found (in another process: the update helper's
  // install job gets the release the app kept).
  Update update_of(Release release) const { return Update(config_, std::move(release), timeout_); }

 private:
  Updater(Config config, std::chrono::milliseconds timeout)
      : config_(std::move(config)), timeout_(timeout) {}
  Config config_;
  std::chrono::milliseconds timeout_;
};

// The signature check of a download on its own: `signature` is the manifest's base64 of the
// ".minisig" text; with `require_version` the trusted comment must hold the token
// "version:<expected>" (and no other "version:" token).
std::expected<void, Error> verify_archive(std::span<const std::uint8_t> archive,
                                          std::string_view signature, std::string_view pubkey,
                                          std::string_view expected_version, bool require_version);

}  // namespace velmora::update::updater
