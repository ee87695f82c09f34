/*
 * Parses the release manifest's JSON into a Release and orders version strings. read_manifest
 * needs a top-level string "version" and an object "platforms"; "notes" and "pub_date" may be
 * absent, null or strings; an entry for the platform, when there is one, must carry an https "url"
 * and a non-empty "signature". compare_versions splits each text into numeric parts, pre-release
 * identifiers and an ignored build part, then compares parts numerically before pre-releases.
 * is_https_url leaves the scheme check to curl's URL parser.
 */
#include "update/updater_manifest.hpp"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "kit/json.hpp"
#include "kit/text.hpp"

namespace velmora::update::updater {
namespace {

using json = nlohmann::json;

// A member that is missing and a member that is not a JSON string both give none; callers cannot
// tell the two apart.
std::optional<std::string> text_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty piece is not digits, so a version such as "1..2" fails to parse.
bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view text) {
  return !text.empty() && text.find_first_not_of(
                              "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
                              std::string_view::npos;
}

// Digit strings of any length, compared as numbers.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // Leading zeros go, so "007" and "7" compare equal and "0" becomes empty. After that the longer
  // digit string is the larger number: "10" against "9" is greater by size alone, and equal sizes
  // compare byte by byte.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

struct Version {
  std::vector<std::string_view> parts;
  std::vector<std::string_view> pre;  // empty: a release
};

// The build part after the first '+' is only checked, then dropped; the first '-' starts the
// pre-release. "1.2.3-rc.1+b.5" gives parts {1,2,3} and pre {rc,1}. The views point into `text`,
// so a Version must not outlive it.
std::optional<Version> parse_version(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto piece : kit::split(text.substr(plus + 1), '.')) {
      if (!is_identifier(piece)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = kit::split(text.substr(dash + 1), '.');
    for (const auto piece : version.pre) {
      if (!is_identifier(piece)) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  version.parts = kit::split(text, '.');
  for (const auto piece : version.parts) {
    if (!is_digits(piece)) return std::nullopt;
  }
  return version;
}

// Pre-release identifiers: numbers below words, numbers by value, words by bytes, and a
// shorter list below a longer one that it begins.
std::strong_ordering compare_pre(const std::vector<std::string_view>& a,
                                 const std::vector<std::string_view>& b) {
  // "rc.2" against "rc.10" is less because 2 < 10 numerically; "1" against "alpha" is less; {"rc"}
  // against {"rc","1"} is less because the shorter list is a prefix of the longer one.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = is_digits(a[i]);
    const bool b_num = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_num && b_num) {
      order = compare_numbers(a[i], b[i]);
    } else if (a_num != b_num) {
      order = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Release> read_manifest(std::string_view text, std::string_view platform) {
  // A repeated key, a byte order mark or a NUL byte makes no manifest.
  const auto parsed = kit::json::parse(text);
  // Anything other than a JSON object at the top level, such as an array, is no manifest.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;

  Release release;
  const auto version = text_member(doc, "version");
  const auto platforms = doc.find("platforms");
  if (!version || platforms == doc.end() || !platforms->is_object()) {
    return std::nullopt;
  }
  release.version = *version;
  // A present value of another type, such as a number, rejects the whole manifest; null is
  // accepted and reads as absent through text_member.
  for (const char* name : {"notes", "pub_date"}) {
    const auto it = doc.find(name);
    if (it != doc.end() && !it->is_string() && !it->is_null()) {
      return std::nullopt;
    }
  }
  release.notes = text_member(doc, "notes");
  release.pub_date = text_member(doc, "pub_date");

  // A manifest with no entry for this platform still yields its Release, only without an artifact.
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return release;
  if (!entry->is_object()) return std::nullopt;
  const auto url = text_member(*entry, "url");
  const auto signature = text_member(*entry, "signature");
  // The version text is not validated here; only the artifact's url scheme and a non-empty
  // signature are.
  if (!url || !signature || signature->empty() || !is_https_url(*url)) return std::nullopt;
  release.artifact = Artifact{*url, *signature};
  return release;
}

// A missing part counts as "0", so "1.2" equals "1.2.0", and "1.0+a" equals "1.0+b". "1.2.0-rc.1"
// against "1.2.0": the parts tie and the left has a pre-release, so the result is less. Either
// text failing to parse gives none.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  if (!left || !right) return std::nullopt;
  const std::size_t count = std::max(left->parts.size(), right->parts.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view x = i < left->parts.size() ? left->parts[i] : "0";
    const std::string_view y = i < right->parts.size() ? right->parts[i] : "0";
    if (const auto order = compare_numbers(x, y); order != 0) return order;
  }
  // A release ranks above its own pre-releases.
  if (left->pre.empty() && right->pre.empty()) return std::strong_ordering::equal;
  if (left->pre.empty()) return std::strong_ordering::greater;
  if (right->pre.empty()) return std::strong_ordering::less;
  return compare_pre(left->pre, right->pre);
}

bool is_https_url(std::string_view url) {
  // An embedded NUL is refused first, because c_str() would end the text there and curl would
  // parse a shorter URL.
  if (url.find('\0') != std::string_view::npos) return false;
  // The unique_ptr frees the curl URL handle on every return path below.
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return false;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  // curl allocates the scheme string; it is released with curl_free once compared.
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

}  // namespace velmora::update::updater
