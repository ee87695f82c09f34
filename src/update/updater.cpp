/*
 * Does the update work that the helper runs. Updater::make validates the settings, and
 * Updater::check reads the manifest and returns an Update only for a strictly newer release.
 * Update::download fetches the archive and passes it through verify_archive, and Update::install
 * hands the bytes to bundle_swap without verifying them again. Every network read goes through
 * fetch, a single libcurl GET limited to HTTPS with a time limit and a byte cap. The write
 * callback enforces the cap as well as curl. Each failure is an Error whose kind names the stage
 * that failed.
 */
#include "update/updater.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "kit/text.hpp"
#include "update/bundle_swap.hpp"
#include "update/minisign.hpp"

namespace velmora::update::updater {
namespace {

constexpr std::string_view version_token = "version:";

// The returned unexpected converts to any std::expected<T, Error>, so each stage can return it
// directly.
std::unexpected<Error> fail(ErrorKind kind, std::string detail) {
  return std::unexpected(Error{kind, std::move(detail)});
}

bool curl_ready() {
  // curl_global_init runs once on first use; if it failed, every later fetch fails with Network.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Fetched {
  long status = 0;
  std::vector<std::uint8_t> body;
};

struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t cap;
  bool over = false;
};

// Returning fewer bytes than given makes libcurl abort the transfer. With a cap of 1000 and 900
// bytes stored, a 200-byte chunk gives 1100 > 1000, so nothing is stored and over records why.
std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

// One GET over HTTPS only, redirects included, within the time limit and the size cap.
std::expected<Fetched, Error> fetch(const std::string& url, std::chrono::milliseconds limit,
                                    std::size_t cap, const std::optional<std::string>& ca_file) {
  if (!curl_ready()) return fail(ErrorKind::Network, "curl cannot start");
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   curl_easy_cleanup);
  if (!handle) return fail(ErrorKind::Network, "curl cannot start");
  CURL* h = handle.get();
  Fetched fetched;
  Sink sink{&fetched.body, cap};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Both the first URL and every redirect target must be https. An http URL or redirect fails with
  // CURLE_UNSUPPORTED_PROTOCOL, reported below as NotHttps.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Stops libcurl from using signals, so its timeouts do not depend on the host process's signal
  // handling.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, redirects included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // This stops early when the server announces a larger size; the callback catches bodies that
  // announce no size or a wrong one.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velmora-device-updater");
  // With a CA file set, only that bundle is trusted; the CA directory is cleared so it is not
  // consulted as well.
  if (ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode code = curl_easy_perform(h);
  // libcurl fills the buffer only on failure; otherwise the generic text for the code is used.
  const std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) return fail(ErrorKind::Timeout, detail);
  // sink.over is checked here because the aborting callback otherwise surfaces as a plain write
  // error, which would fall through to Network. The detail is the URL rather than curl's text.
  if (code == CURLE_FILESIZE_EXCEEDED || sink.over) return fail(ErrorKind::TooLarge, url);
  if (code == CURLE_UNSUPPORTED_PROTOCOL) return fail(ErrorKind::NotHttps, detail);
  if (code != CURLE_OK) return fail(ErrorKind::Network, detail);
  // Any HTTP status comes back unjudged; each caller decides which codes it accepts.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &fetched.status);
  return fetched;
}

// The versions named by "version:" tokens of a trusted comment (tokens are separated by
// spaces or tabs).
std::vector<std::string_view> signed_versions(std::string_view comment) {
  std::vector<std::string_view> versions;
  std::size_t at = 0;
  while (at < comment.size()) {
    const auto start = comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // find_first_of gives npos after the last token, which is clamped to the size so that token
    // ends at the comment's end.
    const auto end = std::min(comment.find_first_of(" \t", start), comment.size());
    const auto token = comment.substr(start, end - start);
    // "timestamp:1 file:x version:1.2.3" yields {"1.2.3"}; a bare "version:" yields an empty
    // version.
    if (token.starts_with(version_token)) versions.push_back(token.substr(version_token.size()));
    at = end;
  }
  return versions;
}

}  // namespace

std::expected<void, Error> verify_archive(std::span<const std::uint8_t> archive,
                                          std::string_view signature, std::string_view pubkey,
                                          std::string_view expected_version, bool require_version) {
  // The configured key is the base64 of a whole .pub file text, which is parsed next; either
  // failure counts as SignatureInvalid.
  const auto key_text = minisign::decode_base64(pubkey);
  if (!key_text) return fail(ErrorKind::SignatureInvalid, "the public key is not base64");
  const auto key = minisign::parse_public_key(*key_text);
  if (!key) return fail(ErrorKind::SignatureInvalid, "the public key is not a minisign key");

  // The signature likewise arrives as the base64 of a whole .minisig text.
  const auto text = minisign::decode_base64(signature);
  if (!text) return fail(ErrorKind::SignatureDecode, "the signature is not base64");
  // Decoded bytes that are not valid UTF-8 are refused as SignatureDecode before any parsing.
  if (!kit::valid_utf8(*text)) return fail(ErrorKind::SignatureDecode, "the signature is not text");
  const auto parsed = minisign::parse_signature(*text);
  // Malformed is a decode error; parse_signature's only other fault, Unsupported, is reported as
  // invalid.
  if (!parsed) {
    return parsed.error() == minisign::Fault::Malformed
               ? fail(ErrorKind::SignatureDecode, "not a minisign signature")
               : fail(ErrorKind::SignatureInvalid, "unsupported signature algorithm");
  }
  if (const auto verified = minisign::verify(*key, *parsed, archive); !verified) {
    return fail(ErrorKind::SignatureInvalid, verified.error() == minisign::Fault::WrongKey
                                                 ? "signed with another key"
                                                 : "the signature does not verify");
  }
  // This runs only after verify succeeded, so the trusted comment read here is covered by the
  // global signature.
  if (require_version) {
    const auto versions = signed_versions(parsed->trusted_comment);
    if (versions.empty()) return fail(ErrorKind::SignedVersionMissing, parsed->trusted_comment);
    // Every version token must match exactly, not just one: against "1.2.3", "version:1.2.3
    // version:1.2.4" fails naming 1.2.4, and "01.2.3" fails too.
    for (const auto named : versions) {
      if (named != expected_version) {
        return fail(ErrorKind::SignedVersionMismatch, std::string(named));
      }
    }
  }
  return {};
}

std::expected<Updater, Error> Updater::make(Config config, std::chrono::milliseconds timeout) {
  if (!is_https_url(config.endpoint)) {
    return fail(ErrorKind::Settings, "the endpoint is not an HTTPS URL");
  }
  // The version is compared with itself only to learn whether it parses; a non-version gives no
  // ordering.
  if (!compare_versions(config.current_version, config.current_version)) {
    return fail(ErrorKind::Settings, "our own version is not a version");
  }
  if (timeout.count() <= 0) return fail(ErrorKind::Settings, "no time limit");
  return Updater(std::move(config), timeout);
}

std::expected<std::optional<Update>, Error> Updater::check() const {
  const auto fetched =
      fetch(config_.endpoint, timeout_, config_.max_manifest_bytes, config_.ca_file);
  if (!fetched) return std::unexpected(fetched.error());
  // 204 means nothing is offered and is not an error; any other status besides 200 becomes an Http
  // error.
  if (fetched->status == 204) return std::nullopt;
  if (fetched->status != 200) {
    return fail(ErrorKind::Http, "status " + std::to_string(fetched->status));
  }
  const std::string_view text(reinterpret_cast<const char*>(fetched->body.data()),
                              fetched->body.size());
  // A release without an artifact for this platform is reported as NoPlatform below, and only when
  // it is newer.
  auto release = read_manifest(text, config_.platform);
  if (!release) return fail(ErrorKind::Manifest, "not a release manifest");
  const auto order = compare_versions(release->version, config_.current_version);
  if (!order) return fail(ErrorKind::Manifest, "not a version: " + release->version);
  // Equal or older is no update: with current 1.4.0, a manifest naming 1.4.0 or 1.3.9 gives none,
  // while 1.4.1 goes on.
  if (*order != std::strong_ordering::greater) return std::nullopt;
  if (!release->artifact) return fail(ErrorKind::NoPlatform, config_.platform);
  return Update(config_, std::move(*release), timeout_);
}

std::expected<std::vector<std::uint8_t>, Error> Update::download() const {
  // Checked again so that download does not depend on how the Update was obtained.
  if (!release_.artifact) return fail(ErrorKind::NoPlatform, config_.platform);
  auto fetched =
      fetch(release_.artifact->url, timeout_, config_.max_archive_bytes, config_.ca_file);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status != 200) {
    return fail(ErrorKind::Http, "status " + std::to_string(fetched->status));
  }
  // The archive is verified against the manifest's version, so when signed versions are required,
  // a trusted comment naming another version is refused.
  if (auto verified = verify_archive(fetched->body, release_.artifact->signature, config_.pubkey,
                                     release_.version, config_.require_signed_version);
      !verified) {
    return std::unexpected(verified.error());
  }
  // Bytes leave here only after verification succeeded; every failure returns an Error instead.
  return std::move(fetched->body);
}

std::expected<void, Error> Update::install(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& bundle,
                                           std::string_view executable) const {
  // bundle_swap's error text becomes the detail of the Install error.
  if (auto replaced = bundle_swap::replace(archive, bundle, executable, config_.unpack_limits);
      !replaced) {
    return fail(ErrorKind::Install, replaced.error());
  }
  return {};
}

}  // namespace velmora::update::updater
