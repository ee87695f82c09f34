// Version texts, bundle paths and the updater's presence.
#include <gtest/gtest.h>

#include "update/updater_manifest.hpp"
#include "update/update.hpp"

namespace velmora {
namespace {

TEST(PlainVersion, AcceptsOnlyThreeShortDigitParts) {
  for (const char* plain : {"1.2.3", "0.10.0", "01.2.99999", "0.0.0", "00000.00000.00000"}) {
    EXPECT_EQ(update::plain_version(plain), std::optional<std::string>(plain)) << plain;
  }
  for (const char* other : {"1.2", "1.2.3.4", "1.2.3-beta", "1..3", "1.2.123456", "v1.2.3",
                            "", ".1.2", "1.2.", " 1.2.3", "1.2.3 ", "1.2.+3", "1.2.٣",
                            "1.2.3+build", "1.2.x"}) {
    EXPECT_EQ(update::plain_version(other), std::nullopt) << other;
  }
}

TEST(BundleOf, FindsTheAppFolderAroundTheExecutable) {
  struct Case {
    const char* executable;
    std::optional<std::filesystem::path> bundle;
  };
  const Case cases[] = {
      {"/Applications/Velmora Device.app/Contents/MacOS/velmora-device",
       "/Applications/Velmora Device.app"},
      {"/opt/a.b.app/Contents/MacOS/x", "/opt/a.b.app"},
      {"X.app/Contents/MacOS/x", "X.app"},
      {"/X.app/Contents/MacOS/x", "/X.app"},
      {"/opt//X.app/./Contents/MacOS/x", "/opt/X.app"},
      {"/opt/X.App/Contents/MacOS/x", std::nullopt},    // the extension is case-sensitive
      {"/opt/X.apps/Contents/MacOS/x", std::nullopt},
      {"/opt/.app/Contents/MacOS/x", std::nullopt},     // a hidden name has no extension
      {"/opt/X.app/contents/MacOS/x", std::nullopt},
      {"/opt/X.app/Contents/macos/x", std::nullopt},
      {"/opt/X.app/Contents/x", std::nullopt},
      {"/opt/X.app/Contents/MacOS/sub/x", std::nullopt},
      {"Contents/MacOS/x", std::nullopt},
      {"/Contents/MacOS/x", std::nullopt},
      {"x", std::nullopt},
      {"/work/main/build/bin/test_update", std::nullopt},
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
  EXPECT_NE(update::system(update::Settings{}), nullptr);  // the build's own version
}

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

TEST(CompareVersions, NumericPartByPart) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    strong_ordering order;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", strong_ordering::equal},
      {"0.1.11", "0.1.9", strong_ordering::greater},  // not text order
      {"0.1.10", "0.1.11", strong_ordering::less},
      {"0.2.0", "0.1.99", strong_ordering::greater},
      {"1.0.0", "0.99.99", strong_ordering::greater},
      {"01.2.3", "1.2.3", strong_ordering::equal},
      {"1.2", "1.2.0", strong_ordering::equal},
      {"1.2.3.4", "1.2.3", strong_ordering::greater},
      {"99999999999999999999.0.0", "9999999999999999999.0.0", strong_ordering::greater},
      {"1.2.3-beta", "1.2.3", strong_ordering::less},
      {"1.2.3-beta", "0.1.11", strong_ordering::greater},
      {"1.2.3-alpha", "1.2.3-beta", strong_ordering::less},
      {"1.2.3-2", "1.2.3-10", strong_ordering::less},
      {"1.2.3-rc", "1.2.3-1", strong_ordering::greater},
      {"1.2.3-rc", "1.2.3-rc.1", strong_ordering::less},
      {"1.2.3+build.5", "1.2.3", strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(updater::compare_versions(c.b, c.a), 0 <=> c.order) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "v1.2.3", "1..2", "1.2.", "1.2.x", "1.2.3-", "1.2.3-a..b",
                          "1.2.3+", " 1.2.3", "1.2.3 "}) {
    EXPECT_EQ(updater::compare_versions(bad, "0.1.11"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velmora
