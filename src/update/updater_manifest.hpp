#pragma once
// The release manifest of the update component and the order of release versions.
// The manifest's format is documented in README.md ("Update manifest").

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update::updater {

// One platform's download.
struct Artifact {
  std::string url;        // the archive's HTTPS address
  std::string signature;  // base64 of the archive's ".minisig" file text
  bool operator==(const Artifact&) const = default;
};

// What the manifest announces, with this platform's download when it has one.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<Artifact> artifact;
  bool operator==(const Release&) const = default;
};

// Reads a manifest; none when it is not one of our format (repeated keys in any object
// included). A missing entry for the platform is not an error here.
std::optional<Release> read_manifest(std::string_view text, std::string_view platform);

// The manifest's key for the platform this program was built for, e.g. "linux-x86_64".
constexpr std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// Release versions: numeric parts separated by "." compared numerically part by part (a missing
// part counts as 0), then an optional "-" pre-release that ranks below the release itself, and an
// optional "+" build part that is ignored. None when either text is not such a version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// An absolute URL with the scheme "https", as curl's URL parser reads it.
bool is_https_url(std::string_view url);

}  // namespace velmora::update::updater
