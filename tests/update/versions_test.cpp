// Version texts, bundle paths and the updater's presence.
#include <gtest/gtest.h>

#include "update/update.hpp"
#include "update/updater_manifest.hpp"

using namespace velmora::update;

namespace velmora {
namespace {

// plain_version returns its input unchanged only when it is three dot-separated runs of ASCII
// digits, each one to five long, so "00000" passes but "123456" fails. Leading zeros are kept, and
// signs, spaces, suffixes and non-ASCII digits all give nullopt.
TEST(PlainVersion, AcceptsOnlyThreeShortDigitParts) {
  for (const char* plain : {"1.2.3", "0.10.0", "01.2.99999", "0.0.0", "00000.00000.00000"}) {
    EXPECT_EQ(update::plain_version(plain), std::optional<std::string>(plain)) << plain;
  }
  for (const char* other :
       {"1.2", "1.2.3.4", "1.2.3-beta", "1..3", "1.2.123456", "v1.2.3", "", ".1.2", "1.2.",
        " 1.2.3", "1.2.3 ", "1.2.+3", "1.2.٣", "1.2.3+build", "1.2.x"}) {
    EXPECT_EQ(update::plain_version(other), std::nullopt) << other;
  }
}

// bundle_of expects the executable to sit directly in <name>.app/Contents/MacOS/. The names are
// matched case-sensitively, and the case "/opt//X.app/./Contents/MacOS/x" shows the result comes
// back with the "//" and "./" removed.
TEST(BundleOf, FindsTheAppFolderAroundTheExecutable) {
  struct Case {
    const char* executable;
    std::optional<std::filesystem::path> bundle;
  };
  // The last case, an ordinary build-tree binary, shows why nullopt matters: tests run outside a
  // bundle must get no bundle path.
  const Case cases[] = {
      {.executable = "/Applications/Velmora Device.app/Contents/MacOS/velmora-device",
       .bundle = "/Applications/Velmora Device.app"},
      {.executable = "/opt/a.b.app/Contents/MacOS/x", .bundle = "/opt/a.b.app"},
      {.executable = "X.app/Contents/MacOS/x", .bundle = "X.app"},
      {.executable = "/X.app/Contents/MacOS/x", .bundle = "/X.app"},
      {.executable = "/opt//X.app/./Contents/MacOS/x", .bundle = "/opt/X.app"},
      // the extension is case-sensitive
      {.executable = "/opt/X.App/Contents/MacOS/x", .bundle = std::nullopt},
      {.executable = "/opt/X.apps/Contents/MacOS/x", .bundle = std::nullopt},
      // a hidden name has no extension
      {.executable = "/opt/.app/Contents/MacOS/x", .bundle = std::nullopt},
      {.executable = "/opt/X.app/contents/MacOS/x", .bundle = std::nullopt},
      {.executable = "/opt/X.app/Contents/macos/x", .bundle = std::nullopt},
      {.executable = "/opt/X.app/Contents/x", .bundle = std::nullopt},
      {.executable = "/opt/X.app/Contents/MacOS/sub/x", .bundle = std::nullopt},
      {.executable = "Contents/MacOS/x", .bundle = std::nullopt},
      {.executable = "/Contents/MacOS/x", .bundle = std::nullopt},
      {.executable = "x", .bundle = std::nullopt},
      {.executable = "/work/main/build/bin/test_update", .bundle = std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::bundle_of(c.executable), c.bundle) << c.executable;
  }
}

TEST(UpdateSystem, NoUpdaterOnlyForVersionZero) {
  update::Settings app;
  app.version = "0.0.0";
  EXPECT_EQ(update::system(app), nullptr);
  for (const char* version : {"0.0.1", "0.0.0.1", "0.1.11", "0.0.0-dev"}) {
    app.version = version;
    EXPECT_NE(update::system(app), nullptr) << version;
  }
  // A default-built Settings carries the build's version, which the next test pins to "0.1.11", so
  // it must have an updater.
  EXPECT_NE(update::system(update::Settings{}), nullptr);  // the build's own version
}

// These expectations pin the defaults to the build configuration, so changing the endpoint, key,
// timeouts or signing flag there must be mirrored here.
TEST(UpdateSystem, BuildSettingsAreTheConfiguredOnes) {
  const update::Settings app;
  EXPECT_EQ(app.version, "0.1.11");
  EXPECT_EQ(app.endpoint, config::update_endpoint);
  EXPECT_TRUE(app.endpoint.starts_with("https://"));
  EXPECT_TRUE(app.endpoint.ends_with("/velmora/device/metadata.json"));
  EXPECT_EQ(app.pubkey.size(), 152u);
  EXPECT_TRUE(app.require_signed_version);
  EXPECT_EQ(app.check_limit, std::chrono::seconds(30));
  EXPECT_EQ(app.download_limit, std::chrono::seconds(300));
  EXPECT_FALSE(app.ca_file.has_value());
}

// compare_versions orders numerically part by part, and a missing part counts as zero, so "1.2"
// equals "1.2.0". Parts larger than 64 bits still compare: 99999999999999999999 is above the
// unsigned 64-bit maximum yet still ranks greater. A pre-release ranks below its release. Its
// numeric identifiers compare as numbers and rank below text ones, a shorter identifier list ranks
// lower, and "+build" metadata is ignored.
TEST(CompareVersions, NumericPartByPart) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    strong_ordering order;
  };
  const Case cases[] = {
      {.a = "1.2.3", .b = "1.2.3", .order = strong_ordering::equal},
      {.a = "0.1.11", .b = "0.1.9", .order = strong_ordering::greater},  // not text order
      {.a = "0.1.10", .b = "0.1.11", .order = strong_ordering::less},
      {.a = "0.2.0", .b = "0.1.99", .order = strong_ordering::greater},
      {.a = "1.0.0", .b = "0.99.99", .order = strong_ordering::greater},
      {.a = "01.2.3", .b = "1.2.3", .order = strong_ordering::equal},
      {.a = "1.2", .b = "1.2.0", .order = strong_ordering::equal},
      {.a = "1.2.3.4", .b = "1.2.3", .order = strong_ordering::greater},
      {.a = "99999999999999999999.0.0",
       .b = "9999999999999999999.0.0",
       .order = strong_ordering::greater},
      {.a = "1.2.3-beta", .b = "1.2.3", .order = strong_ordering::less},
      {.a = "1.2.3-beta", .b = "0.1.11", .order = strong_ordering::greater},
      {.a = "1.2.3-alpha", .b = "1.2.3-beta", .order = strong_ordering::less},
      {.a = "1.2.3-2", .b = "1.2.3-10", .order = strong_ordering::less},
      {.a = "1.2.3-rc", .b = "1.2.3-1", .order = strong_ordering::greater},
      {.a = "1.2.3-rc", .b = "1.2.3-rc.1", .order = strong_ordering::less},
      {.a = "1.2.3+build.5", .b = "1.2.3", .order = strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must reverse the result; 0 <=> less yields greater, so one table
    // checks both directions.
    EXPECT_EQ(updater::compare_versions(c.b, c.a), 0 <=> c.order) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "v1.2.3", "1..2", "1.2.", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+",
                          " 1.2.3", "1.2.3 "}) {
    // Any malformed text, including an empty pre-release or empty identifiers, gives nullopt
    // rather than an order.
    EXPECT_EQ(updater::compare_versions(bad, "0.1.11"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velmora
