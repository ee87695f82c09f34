// The release manifest's format.
#include <gtest/gtest.h>

#include "update/updater_manifest.hpp"

namespace velmora::update::updater {
namespace {

// read_manifest takes the artifact only from the entry under this key. Entries for other platforms
// are neither returned nor checked.
constexpr std::string_view platform = "linux-x86_64";

// Unknown top-level keys such as "future" are skipped, and only the linux-x86_64 entry becomes the
// Artifact.
TEST(Manifest, ReadsTheFullForm) {
  const auto release = read_manifest(R"({
    "version": "1.2.3",
    "notes": "Fixes.",
    "pub_date": "2025-05-01T12:00:00Z",
    "platforms": {
      "linux-aarch64": {"url": "https://example.test/arm.tar.gz", "signature": "QQ=="},
      "linux-x86_64": {"url": "https://example.test/x64.tar.gz", "signature": "c2ln"}
    },
    "future": {"ignored": true}
  })",
                                     platform);
  ASSERT_TRUE(release);
  EXPECT_EQ(*release, (Release{"1.2.3", "Fixes.", "2025-05-01T12:00:00Z",
                               Artifact{"https://example.test/x64.tar.gz", "c2ln"}}));
}

TEST(Manifest, NotesDateAndThisPlatformMayBeAbsent) {
  // A null notes value reads the same as an absent one. A manifest with no entry for this platform
  // still reads, as a release without an artifact, rather than being refused.
  const auto release = read_manifest(
      R"({"version":"1.2.3","notes":null,"platforms":{"linux-aarch64":{"url":"https://a.test/x","signature":"QQ=="}}})",
      platform);
  ASSERT_TRUE(release);
  EXPECT_EQ(*release, (Release{"1.2.3", std::nullopt, std::nullopt, std::nullopt}));
}

// What the JSON grammar allows anywhere the manifest is not read: any number, any \u escape. A
// lone surrogate in a text that is read becomes U+FFFD.
TEST(Manifest, SkipsWhatItDoesNotRead) {
  const auto release = read_manifest(
      R"({"version":"1.2.3","size":1e400,"notes":"caf\u00e9 \ud800","platforms":{"linux-x86_64":)"
      R"({"url":"https://a.test/x","signature":"QQ==","bytes":[-1e999]},"\udc00":{}}})",
      platform);
  ASSERT_TRUE(release);
  EXPECT_EQ(*release, (Release{"1.2.3", "caf\u00e9 \uFFFD", std::nullopt,
                               Artifact{"https://a.test/x", "QQ=="}}));
}

TEST(Manifest, RefusesWhatIsNotOurFormat) {
  // Refused: a version that is not a string, missing or non-object platforms, notes or pub_date of
  // the wrong type, a repeated key at any depth, an entry that is not an object or lacks url or
  // signature, an empty signature, any URL that is not absolute https, a byte that is not UTF-8,
  // and text after the object. A notes of 1e400 is refused for its type, although the same number
  // is skipped under "size".
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"("1.2.3")",
      R"({"platforms":{}})",
      R"({"version":1.2,"platforms":{}})",
      R"({"version":"1.2.3"})",
      R"({"version":"1.2.3","platforms":[]})",
      R"({"version":"1.2.3","notes":5,"platforms":{}})",
      R"({"version":"1.2.3","notes":1e400,"platforms":{}})",
      R"({"version":1e400,"platforms":{}})",
      R"({"version":"1.2.3","pub_date":{},"platforms":{}})",
      R"({"version":"1.2.3","version":"9.9.9","platforms":{}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://a.test/x","url":"https://b.test/y","signature":"QQ=="}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":"https://a.test/x"}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"signature":"QQ=="}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://a.test/x"}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://a.test/x","signature":""}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"http://a.test/x","signature":"QQ=="}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"QQ=="}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"a.test/x","signature":"QQ=="}}})",
      "{\"version\":\"1.2.\xff\",\"platforms\":{}}",
      R"({"version":"1.2.3","platforms":{}} trailing)",
  };
  for (const char* text : cases) {
    EXPECT_EQ(read_manifest(text, platform), std::nullopt) << text;
  }
}

TEST(HttpsUrl, OnlyAbsoluteHttps) {
  EXPECT_TRUE(is_https_url("https://releases.velmora.example/velmora/device/metadata.json"));
  // The scheme is matched without regard to case, and a host given as an IP address with a port is
  // accepted.
  EXPECT_TRUE(is_https_url("HTTPS://127.0.0.1:8443/x"));
  for (const char* url :
       {"http://a.test/", "ftp://a.test/", "a.test/x", "", "https://", "file:///x"}) {
    EXPECT_FALSE(is_https_url(url)) << url;
  }
  // The view spans all 17 chars, including the NUL and the "x" after it, so the embedded NUL alone
  // is what makes the URL fail.
  EXPECT_FALSE(is_https_url(std::string_view("https://a.test/\0x", 17)));
}

// Only the prefix is checked, so this passes on any Linux architecture.
TEST(Platform, KeyNamesThisLinuxMachine) { EXPECT_TRUE(platform_key().starts_with("linux-")); }

}  // namespace
}  // namespace velmora::update::updater
