// The updater end to end: a real HTTPS server on 127.0.0.1 with a CA made by the test, manifests
// and archives signed by the minisign tool or by the test, and a bundle in a temporary folder.
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "cli/cli_children.hpp"
#include "support.hpp"
#include "update/helper_client.hpp"
#include "update/helper_messages.hpp"
#include "update/update.hpp"
#include "update_support.hpp"

using namespace velmora::core;
using namespace velmora::update;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;

using Checked = std::expected<std::optional<std::string>, UpdateFailure>;
// check() gives the offered version, nullopt when no newer release is found, or an UpdateFailure.
// These three build each outcome for comparison.
Checked offers(const std::string& version) { return Checked(std::optional(version)); }
Checked nothing() { return Checked(std::nullopt); }
Checked failed(UpdateFailure failure) { return Checked(std::unexpect, failure); }

// The executable's name inside the bundle, under Contents/MacOS, and in every archive the tests
// build.
constexpr const char* program = "velmora-device";
constexpr const char* manifest_path = "velmora/device/metadata.json";

// The server serves www over HTTPS with the test's CA. The bundle lives in apps/ inside the
// temporary folder, so nothing outside it is touched.
class Updater : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path www = dir.path() / "www";
  fs::path bundle = dir.path() / "apps" / "Velmora Device.app";
  test::HttpsServer server{www};
  test::TestKey key = test::TestKey::make();
  // Paths the settings' writable callback reports as not writable. Every other path counts as
  // writable.
  std::vector<fs::path> not_writable;

  // "old" is the content expect_bundle_untouched looks for, and owner_all makes the program
  // executable.
  void SetUp() override {
    test::write_file(bundle / "Contents/MacOS" / program, "old");
    fs::permissions(bundle / "Contents/MacOS" / program, fs::perms::owner_all);
  }

  // 0.1.11 is the running version that every published version is compared against.
  update::Settings settings() {
    update::Settings app;
    app.version = "0.1.11";
    app.endpoint = server.url(std::string("/files/") + manifest_path);
    app.pubkey = key.setting();
    app.ca_file = test::pki().ca.string();
    app.check_limit = 10s;
    app.download_limit = 10s;
    // Both callbacks capture this and read the fixture's members when called. So a change to
    // not_writable made after settings() still takes effect, which NotWritableOrNoBundle relies
    // on.
    app.executable = [this] { return std::optional(bundle / "Contents/MacOS" / program); };
    app.writable = [this](const fs::path& path) {
      return std::find(not_writable.begin(), not_writable.end(), path) == not_writable.end();
    };
    return app;
  }

  std::string archive_name(const std::string& version) { return "app-" + version + ".tar.gz"; }

  // Puts the release's archive on the server; returns its bytes.
  Bytes put_archive(const std::string& version, const std::string& text) {
    // The program's text is the caller's text, so program_text() after an install shows which
    // archive was installed.
    auto archive = test::tar_gz(test::bundle_entries("Velmora Device.app", program, text));
    test::write_file(www / archive_name(version), archive);
    return archive;
  }

  void put_manifest(const std::string& version, const std::string& minisig,
                    const std::string& route = "files") {
    // route picks the server path the archive is fetched through: "stall" or "truncate" spoil only
    // the download, while the manifest itself is still served from /files/.
    const std::string url = server.url("/" + route + "/" + archive_name(version));
    // Both Linux platforms get the same entry, so the tests pass on either machine.
    test::write_file(www / manifest_path,
                     R"({"version":")" + version +
                         R"(","notes":"n","pub_date":"2025-05-01T00:00:00Z",)" +
                         R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" +
                         test::base64(minisig) + R"("},"linux-aarch64":{"url":")" + url +
                         R"(","signature":")" + test::base64(minisig) + R"("}}})");
  }

  // A release signed by the test's key, naming its version.
  void publish(const std::string& version, const std::string& text = "new") {
    const auto archive = put_archive(version, text);
    // The trusted comment names the published version, so the signed-version check matches.
    put_manifest(version, test::sign(key, archive, "timestamp:1\tversion:" + version));
  }

  std::string program_text() { return test::read_text(bundle / "Contents/MacOS" / program); }

  // The program must still say "old", and the bundle must be the only entry in apps/. So no
  // staging folder or other leftover may remain beside it.
  void expect_bundle_untouched() {
    EXPECT_EQ(program_text(), "old");
    std::vector<fs::path> around;
    for (const auto& entry : fs::directory_iterator(bundle.parent_path())) {
      around.push_back(entry.path());
    }
    EXPECT_EQ(around, std::vector<fs::path>{bundle});
  }

  // An unexpected success is flagged by EXPECT_FALSE. Returning Check then gives callers a value
  // to compare without reading error() from a success.
  static UpdateFailure failure_of(const std::expected<void, UpdateFailure>& result) {
    EXPECT_FALSE(result);
    return result ? UpdateFailure::Check : result.error();
  }
};

TEST_F(Updater, NoUpdateWhenTheReleaseIsNotNewer) {
  // An equal version, older versions and a prerelease of the current version are not offered.
  // check succeeds with nothing, and install then fails as Check because nothing is pending.
  for (const char* version : {"0.1.11", "0.1.10", "0.0.99", "0.1.11-rc.1"}) {
    publish(version);
    auto updater = update::system(settings());
    const auto found = updater->check();
    ASSERT_TRUE(found) << version;
    EXPECT_EQ(*found, std::nullopt) << version;
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Check);
  }
  expect_bundle_untouched();
}

TEST_F(Updater, NoContentMeansNoUpdate) {
  auto app = settings();
  // A 204 answer is read as no update, not as a failed check.
  app.endpoint = server.url("/status/204");
  EXPECT_EQ(update::system(app)->check(), nothing());
}

TEST_F(Updater, InstallsANewerPlainVersionSignedEitherWay) {
  const auto tool = test::ToolKey::make(dir.path());
  struct Case {
    const char* signer;
    bool by_tool;
    bool legacy;
  };
  for (const Case c : {Case{.signer = "tool, prehashed", .by_tool = true, .legacy = false},
                       Case{.signer = "tool, legacy", .by_tool = true, .legacy = true},
                       Case{.signer = "test, prehashed", .by_tool = false, .legacy = false},
                       Case{.signer = "test, legacy", .by_tool = false, .legacy = true}}) {
    SCOPED_TRACE(c.signer);
    // The previous iteration installed its archive, so the program is reset to "old" before each
    // signer is tried.
    test::write_file(bundle / "Contents/MacOS" / program, "old");
    const std::string version = "0.1.12";
    const auto archive = put_archive(version, c.signer);
    const std::string comment = "timestamp:1700000000\tfile:app.tar.gz\tversion:" + version;
    auto app = settings();
    if (c.by_tool) {
      put_manifest(version, tool.sign(www / archive_name(version), comment, c.legacy));
      // A tool-signed release verifies only against the tool's key, so the key setting is switched
      // with it.
      app.pubkey = tool.setting();
    } else {
      put_manifest(version, test::sign(key, archive, comment, {.prehashed = !c.legacy}));
    }
    auto updater = update::system(app);
    EXPECT_EQ(updater->check(), offers(version));
    ASSERT_TRUE(updater->install());
    // The installed program holds the signer's name, proving this iteration's archive was the one
    // installed.
    EXPECT_EQ(program_text(), c.signer);
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Check);  // nothing pending now
  }
}

TEST_F(Updater, ANonPlainVersionFailsTheCheckAndKeepsTheEarlierFind) {
  publish("1.2.3", "from 1.2.3");
  auto updater = update::system(settings());
  ASSERT_EQ(updater->check(), offers("1.2.3"));
  // Each of these versions fails the check: a prerelease suffix, a fourth part, a two-part form
  // and a leading "v". The failed check leaves the 1.2.3 found earlier pending, so the install
  // below still installs it.
  for (const char* version : {"1.2.4-beta", "1.2.3.4", "1.2.123456", "2.0", "v9.0.0"}) {
    publish(version);
    EXPECT_EQ(updater->check(), failed(UpdateFailure::Check)) << version;
  }
  ASSERT_TRUE(updater->install());
  EXPECT_EQ(program_text(), "from 1.2.3");
}

TEST_F(Updater, TheLatestFindReplacesTheEarlierOne) {
  auto updater = update::system(settings());
  publish("1.2.3", "from 1.2.3");
  ASSERT_EQ(updater->check(), offers("1.2.3"));
  publish("1.2.4", "from 1.2.4");
  // The second find replaces the first, so the install takes 1.2.4.
  ASSERT_EQ(updater->check(), offers("1.2.4"));
  ASSERT_TRUE(updater->install());
  EXPECT_EQ(program_text(), "from 1.2.4");
}

TEST_F(Updater, ACheckFindingNothingDropsTheEarlierFind) {
  auto updater = update::system(settings());
  publish("1.2.3");
  ASSERT_EQ(updater->check(), offers("1.2.3"));
  // 0.1.11 equals the running version, so this check finds nothing and drops the pending 1.2.3.
  publish("0.1.11");
  ASSERT_EQ(updater->check(), nothing());
  EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Check);
  expect_bundle_untouched();
}

TEST_F(Updater, CheckFailures) {
  publish("1.2.3");
  const auto big_notes = std::string(2048, 'n');
  struct Case {
    const char* name;
    std::function<void(update::Settings&)> change;
  };
  // Each change spoils one thing: HTTP status, scheme or redirect to HTTP, the URL form, trust in
  // the certificate (the server's certificate comes from the test CA that ca_file names), the
  // running version, the size cap, or the manifest's transfer. Every one fails as Check.
  const Case cases[] = {
      {.name = "not found", .change = [&](auto& app) { app.endpoint = server.url("/status/404"); }},
      {.name = "server error",
       .change = [&](auto& app) { app.endpoint = server.url("/status/500"); }},
      {.name = "redirect to http",
       .change =
           [&](auto& app) {
             app.endpoint = server.url(std::string("/redirect-http/") + manifest_path);
           }},
      {.name = "http endpoint",
       .change =
           [&](auto& app) {
             app.endpoint = server.plain_url(std::string("/files/") + manifest_path);
           }},
      {.name = "endpoint not a URL", .change = [&](auto& app) { app.endpoint = "metadata.json"; }},
      {.name = "certificate not trusted", .change = [&](auto& app) { app.ca_file.reset(); }},
      {.name = "our version not a version", .change = [&](auto& app) { app.version = "dev"; }},
      {.name = "manifest over the cap", .change = [&](auto& app) { app.max_manifest_bytes = 100; }},
      {.name = "manifest stalls",
       .change =
           [&](auto& app) {
             app.endpoint = server.url(std::string("/stall/") + manifest_path);
             // The stall route never finishes, so only the 500 ms limit ends the check.
             app.check_limit = 500ms;
           }},
      {.name = "manifest cut short",
       .change =
           [&](auto& app) {
             app.endpoint = server.url(std::string("/truncate/") + manifest_path);
           }},
  };
  for (const auto& c : cases) {
    auto app = settings();
    c.change(app);
    EXPECT_EQ(update::system(app)->check(), failed(UpdateFailure::Check)) << c.name;
  }
  // A redirect that stays on HTTPS is followed.
  auto app = settings();
  app.endpoint = server.url(std::string("/redirect/") + manifest_path);
  EXPECT_EQ(update::system(app)->check(), offers("1.2.3"));
}

TEST_F(Updater, BadManifestsFailTheCheck) {
  const auto url = server.url("/files/" + archive_name("1.2.3"));
  // Refused in turn: an empty body, HTML, no platforms, a repeated key, an entry only for another
  // platform, and an archive URL over plain HTTP. A newer release with no artifact for this
  // machine fails the check, although read_manifest alone accepts it.
  const std::string manifests[] = {
      "",
      "<html>not found</html>",
      R"({"version":"1.2.3"})",
      R"({"version":"1.2.3","version":"1.2.3","platforms":{}})",
      R"({"version":"1.2.3","platforms":{"linux-other":{"url":")" + url +
          R"(","signature":"QQ=="}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":")" +
          server.plain_url("/files/" + archive_name("1.2.3")) + R"(","signature":"QQ=="}}})",
  };
  // The same updater is reused across manifests, so each check must fail on its own manifest.
  auto updater = update::system(settings());
  for (const auto& manifest : manifests) {
    test::write_file(www / manifest_path, manifest);
    EXPECT_EQ(updater->check(), failed(UpdateFailure::Check)) << manifest;
  }
}

TEST_F(Updater, SignatureFailures) {
  const auto other = test::TestKey::make();
  const std::string version = "1.2.3";
  struct Case {
    const char* name;
    std::function<void()> publish;
  };
  // Every case passes the check, which offers the version without judging the archive or its
  // signature. The fault shows only at install, as Signature.
  const Case cases[] = {
      {.name = "wrong key",
       .publish =
           [&] {
             const auto archive = put_archive(version, "new");
             put_manifest(version, test::sign(other, archive, "version:1.2.3"));
           }},
      {.name = "tampered file",
       .publish =
           [&] {
             auto archive = put_archive(version, "new");
             put_manifest(version, test::sign(key, archive, "version:1.2.3"));
             // The archive is changed after it was signed, so the served bytes no longer match the
             // signature.
             archive[archive.size() / 2] ^= 0x40;
             test::write_file(www / archive_name(version), archive);
           }},
      {.name = "tampered trusted comment",
       .publish =
           [&] {
             const auto archive = put_archive(version, "new");
             put_manifest(version, test::sign(key, archive, "version:1.2.2",
                                              {.shown_comment = "version:1.2.3"}));
           }},
      {.name = "version mismatch",
       .publish =
           [&] {
             const auto archive = put_archive(version, "new");
             put_manifest(version, test::sign(key, archive, "timestamp:1\tversion:1.2.2"));
           }},
      {.name = "no version",
       .publish =
           [&] {
             const auto archive = put_archive(version, "new");
             put_manifest(version, test::sign(key, archive, "timestamp:1\tfile:app.tar.gz"));
           }},
      {.name = "unsupported algorithm",
       .publish =
           [&] {
             const auto archive = put_archive(version, "new");
             put_manifest(version, test::sign(key, archive, "version:1.2.3", {.algorithm = "Xd"}));
           }},
      {.name = "not a signature",
       .publish =
           [&] {
             put_archive(version, "new");
             // A signature field that holds no minisign text at all still fails as Signature, not
             // as Check or Download.
             put_manifest(version, "not a minisign file");
           }},
  };
  for (const auto& c : cases) {
    c.publish();
    auto updater = update::system(settings());
    ASSERT_EQ(updater->check(), offers(version)) << c.name;
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Signature) << c.name;
    // A failed install drops the pending update, so a second install finds nothing.
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Check) << c.name;
    expect_bundle_untouched();
  }
}

TEST_F(Updater, DownloadFailures) {
  const std::string version = "1.2.3";
  const auto archive = put_archive(version, "new");
  const auto minisig = test::sign(key, archive, "version:1.2.3");
  struct Case {
    const char* name;
    std::string route;
    std::function<void(update::Settings&)> change;
  };
  const Case cases[] = {
      {.name = "not found", .route = "status/404?", .change = {}},
      {.name = "cut short", .route = "truncate", .change = {}},
      {.name = "stalled",
       .route = "stall",
       .change = [](auto& app) { app.download_limit = 500ms; }},
      {.name = "over the size cap",
       .route = "files",
       .change = [](auto& app) { app.max_archive_bytes = 64; }},
      {.name = "redirect to http", .route = "redirect-http", .change = {}},
  };
  for (const auto& c : cases) {
    put_manifest(version, minisig, c.route);
    auto app = settings();
    if (c.change) c.change(app);
    auto updater = update::system(app);
    ASSERT_EQ(updater->check(), offers(version)) << c.name;
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Download) << c.name;
    expect_bundle_untouched();
  }
  // The archive URL goes through /redirect/, which stays on HTTPS, so the install succeeds.
  put_manifest(version, minisig, "redirect");
  auto updater = update::system(settings());
  ASSERT_EQ(updater->check(), offers(version));
  EXPECT_TRUE(updater->install()) << "a redirect that stays on HTTPS";
}

// Redirects lead to a plain-HTTP server that would answer with the same manifest and archive:
// only the updater's own rule keeps it on HTTPS.
TEST_F(Updater, NeverLeavesHttpsForAServerThatWouldAnswer) {
  publish("1.2.3");
  const auto manifest_url = server.url(std::string("/redirect-http/") + manifest_path);
  const auto plain_manifest = server.plain_url(std::string("/files/") + manifest_path);
  const auto plain_archive = server.plain_url("/files/" + archive_name("1.2.3"));
  // Updater::make is used here instead of update::system so that the finer ErrorKind can be
  // checked, not just UpdateFailure.
  updater::Config config{.endpoint = manifest_url,
                         .pubkey = key.setting(),
                         .current_version = "0.1.11",
                         .ca_file = test::pki().ca.string()};

  const auto redirected = updater::Updater::make(config, 10s)->check();
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind, updater::ErrorKind::NotHttps) << redirected.error().detail;

  // The manifest is served straight from /files/, but its archive URL goes through
  // /redirect-http/. So here only the download meets the redirect.
  put_manifest("1.2.3",
               test::sign(key, test::read_file(www / archive_name("1.2.3")), "version:1.2.3"),
               "redirect-http");
  config.endpoint = server.url(std::string("/files/") + manifest_path);
  const auto found = updater::Updater::make(config, 10s)->check();
  // found holds a value and that value is a release. The message shows either "no update" or the
  // failure's detail.
  ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().detail);
  const auto downloaded = (*found)->download();
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().kind, updater::ErrorKind::NotHttps) << downloaded.error().detail;

  // Nothing reached the plain server, which does answer both.
  EXPECT_EQ(test::get(server.url("/plain-requests"))->body, "0");
  // The test's own two plain requests get the same manifest and archive, and the counter rises
  // from 0 to 2. This shows the counter counts and the plain server would have answered the
  // updater.
  const auto manifest = test::get(plain_manifest);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->body, test::read_text(www / manifest_path));
  const auto archive = test::get(plain_archive);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->body, test::read_text(www / archive_name("1.2.3")));
  EXPECT_EQ(test::get(server.url("/plain-requests"))->body, "2");
}

TEST_F(Updater, AHarmfulSignedArchiveFailsTheInstall) {
  using Kind = test::Entry::Kind;
  const std::string version = "1.2.3";
  const std::string app = "Velmora Device.app/";
  // The first entry names a path that climbs out of the bundle. In the second, "a" points at its
  // own folder, so t's target climbs out once the links in it are followed. In the third, s at
  // d1/d2/d3 climbs three levels to the bundle's own evil folder. The same target read at h's
  // place in d1 climbs three levels from d1 to the folder above apps/, where the evil file is.
  const std::vector<std::vector<test::Entry>> harms = {
      {{app + "../../evil", Kind::File, "x"}},
      {{app + "a", Kind::Symlink, "."}, {app + "t", Kind::Symlink, "a/a/../../evil"}},
      {{app + "evil/", Kind::Dir, "", 0755},
       {app + "d1/d2/d3/", Kind::Dir, "", 0755},
       {app + "d1/d2/d3/s", Kind::Symlink, "../../../evil"},
       {app + "d1/h", Kind::Hardlink, app + "d1/d2/d3/s"}},
  };
  // The file the harmful entries aim at. Its text must survive every case.
  test::write_file(dir.path() / "evil", "outside the bundle");
  for (const auto& harm : harms) {
    auto entries = test::bundle_entries("Velmora Device.app", program, "new");
    entries.insert(entries.end(), harm.begin(), harm.end());
    const auto archive = test::tar_gz(entries);
    test::write_file(www / archive_name(version), archive);
    put_manifest(version, test::sign(key, archive, "version:1.2.3"));
    auto updater = update::system(settings());
    ASSERT_EQ(updater->check(), offers(version)) << harm.back().name;
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Install) << harm.back().name;
    expect_bundle_untouched();
    EXPECT_EQ(test::read_text(dir.path() / "evil"), "outside the bundle");
  }
}

// A small download may unpack to far more than it weighs.
TEST_F(Updater, AnArchiveBeyondTheUnpackLimitsFailsTheInstall) {
  using Kind = test::Entry::Kind;
  const std::string version = "1.2.3";
  auto app = settings();
  // For example, big's 2 << 20 bytes (2 MiB) of zeros exceed the 1 MiB cap, and many's 200 extra
  // entries exceed 100.
  app.unpack_limits = {.max_bytes = 1 << 20, .max_entries = 100};
  auto big = test::bundle_entries("Velmora Device.app", program, "new");
  big.push_back({"Velmora Device.app/zeros", Kind::File, std::string(2 << 20, '\0')});
  auto many = test::bundle_entries("Velmora Device.app", program, "new");
  for (int i = 0; i < 200; ++i) {
    many.push_back({"Velmora Device.app/e" + std::to_string(i), Kind::File, ""});
  }
  for (const auto& entries : {big, many}) {
    const auto archive = test::tar_gz(entries);
    // Both archives download in under 20,000 bytes, so only the unpack limits can catch them.
    EXPECT_LT(archive.size(), 20'000u);
    test::write_file(www / archive_name(version), archive);
    put_manifest(version, test::sign(key, archive, "version:1.2.3"));
    auto updater = update::system(app);
    ASSERT_EQ(updater->check(), offers(version));
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Install) << entries.size();
    expect_bundle_untouched();
  }
}

TEST_F(Updater, NotWritableOrNoBundle) {
  publish("1.2.3");
  struct Case {
    const char* name;
    std::function<void(update::Settings&)> change;
  };
  // Refused as NotWritable: a folder that is not writable, an unknown executable, an executable
  // outside any .app/Contents/MacOS, a relative bundle with no folder above it, and an empty
  // callback (which the case name takes to mean the running test program).
  const Case cases[] = {
      {.name = "folder around the bundle",
       .change = [&](auto&) { not_writable = {bundle.parent_path()}; }},
      {.name = "bundle itself", .change = [&](auto&) { not_writable = {bundle}; }},
      {.name = "executable unknown",
       .change = [](auto& app) { app.executable = [] { return std::nullopt; }; }},
      {.name = "executable outside a bundle",
       .change =
           [&](auto& app) {
             app.executable = [&] { return std::optional(dir.path() / "build/bin" / program); };
           }},
      {.name = "bundle without a folder around it",
       .change =
           [](auto& app) {
             app.executable = [] { return std::optional<fs::path>("X.app/Contents/MacOS/x"); };
           }},
      {.name = "the test program itself (not in a bundle)",
       .change = [](auto& app) { app.executable = {}; }},
  };
  for (const auto& c : cases) {
    // not_writable is cleared for each case, and the case's change may set it again after
    // settings() has built its callback.
    not_writable.clear();
    auto app = settings();
    c.change(app);
    auto updater = update::system(app);
    ASSERT_EQ(updater->check(), offers("1.2.3")) << c.name;
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::NotWritable) << c.name;
    EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Check) << c.name;
    expect_bundle_untouched();
  }
}

TEST_F(Updater, TheRealWritabilityCheck) {
  // An existing folder is writable, while a missing path and an empty path are not.
  EXPECT_TRUE(update::writable(dir.path()));
  EXPECT_FALSE(update::writable(dir.path() / "missing"));
  EXPECT_FALSE(update::writable(""));
  // The string spans 6 chars including the NUL, so a path with an embedded NUL is refused, not cut
  // short to "/tmp".
  EXPECT_FALSE(update::writable(std::string("/tmp\0x", 6)));
  const auto self = update::running_executable();
  ASSERT_TRUE(self);
  // running_executable must name the same file as /proc/self/exe.
  EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));
}

TEST_F(Updater, ChecksFromSeveralThreads) {
  publish("1.2.3");
  auto updater = update::system(settings());
  // Four checks run at once on one updater, and each must be offered 1.2.3.
  std::vector<std::jthread> threads;
  std::atomic<int> found = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (updater->check() == offers("1.2.3")) ++found;
    });
  }
  // Clearing the vector destroys the jthreads, which joins them before found is read.
  threads.clear();
  EXPECT_EQ(found, 4);
  ASSERT_TRUE(updater->install());
  EXPECT_EQ(program_text(), "new");
}

// The update helper's own troubles: killed, hung or talking nonsense in the middle of a job, it
// fails the job as the job fails today, and leaves no process, staging folder or pending update.

class UpdateHelper : public Updater {
 protected:
  // Shared with the updaters so the test can read the lines they log.
  std::shared_ptr<testing::MemoryLog> log = std::make_shared<testing::MemoryLog>();
  // Where hang() leaves the process id of its background sleep.
  fs::path sleeper = dir.path() / "sleeper";

  // A stand-in helper: reads the job's line and says ready as the real one does, then runs
  // `then`. With `checks`, a check goes to the real helper, so that an install has its update.
  fs::path stand_in(const std::string& then, bool checks = false) {
    const auto path = dir.path() / "stand-in";
    std::string first;
    if (checks) {
      // The real helper says its own "ready".
      first = "case \"$job\" in *'\"type\":\"check\"'*)\nexec '" +
              update::helper::program_beside_self().string() + "' <<END\n$job\nEND\n;; esac";
    }
    test::write_stand_in(path, then, first);
    return path;
  }

  // What a hanging stand-in runs: a process of its own group, which must go with it.
  // Its id is written whole or not at all: the stand-in may be killed at any moment.
  std::string hang() const {
    return "sleep 600 &\necho $! > '" + sleeper.string() + ".part'\nmv '" + sleeper.string() +
           ".part' '" + sleeper.string() + "'\nwait";
  }

  // Matches a whole logged line exactly, not a part of one.
  bool logged(const std::string& line) const {
    const auto lines = log->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string logged_lines() const { return ::testing::PrintToString(log->lines()); }

  // A folder beside the bundle as an install's unpacking makes it.
  std::string make_staging() const {
    // The name is "." plus the bundle's name plus ".update-a1b2c3", beside the bundle.
    // expect_bundle_untouched then checks that the failed install removed it.
    return "mkdir '" +
           (bundle.parent_path() / ("." + bundle.filename().string() + ".update-a1b2c3")).string() +
           "'";
  }

  // Kills the helper once it is downloading, while `job` runs on a thread of its own.
  template <class Job>
  auto kill_mid_download(Job job) {
    std::optional<decltype(job())> result;
    // The job runs on its own thread because it blocks until its helper ends.
    std::jthread running([&] { result.emplace(job()); });
    // Waits up to 10 s for a helper process to be downloading, and gives its process id.
    const auto helper = test::downloading_helper(10s);
    EXPECT_TRUE(helper) << "no helper downloading";
    // With no helper found, nothing is killed and the job runs on to its own limit.
    if (helper) ::kill(*helper, SIGKILL);
    running.join();
    // join has returned, so result holds the job's value.
    return *result;
  }
};

TEST_F(UpdateHelper, KilledMidDownloadTheJobFailsAndNothingIsLeft) {
  auto app = settings();
  // With 60 s limits, only the kill can end these jobs.
  app.check_limit = 60s;
  app.download_limit = 60s;
  publish("1.2.3");
  {
    auto stalled = app;
    // The manifest stalls, so the check's helper is still downloading it when it is killed. The
    // check fails and logs signal 9, the SIGKILL sent.
    stalled.endpoint = server.url(std::string("/stall/") + manifest_path);
    auto updater = update::system(stalled, log);
    EXPECT_EQ(kill_mid_download([&] { return updater->check(); }), failed(UpdateFailure::Check));
    EXPECT_TRUE(logged("update: the helper ended before its answer (signal 9)")) << logged_lines();
  }
  const auto archive = test::read_file(www / archive_name("1.2.3"));
  // Now the manifest is served normally and only the archive stalls, so the kill lands during the
  // install's download.
  put_manifest("1.2.3", test::sign(key, archive, "version:1.2.3"), "stall");
  auto updater = update::system(app, log);
  ASSERT_EQ(updater->check(), offers("1.2.3"));
  EXPECT_EQ(failure_of(kill_mid_download([&] { return updater->install(); })),
            UpdateFailure::Download);
  EXPECT_EQ(failure_of(updater->install()), UpdateFailure::Check);  // nothing pending
  expect_bundle_untouched();
  // No child process remains after the kill.
  EXPECT_EQ(cli::live_children(), 0u);
}

TEST_F(UpdateHelper, OneThatHangsIsEndedWithItsGroupAtTheLimit) {
  publish("1.2.3");
  auto app = settings();
  app.check_limit = 300ms;
  app.download_limit = 300ms;
  app.unpack_limit = 300ms;
  // The helper is ended at its 300 ms limit plus the 200 ms grace, which gives the logged "0.5 s".
  app.helper_grace = 200ms;
  app.helper = stand_in(hang());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(update::system(app, log)->check(), failed(UpdateFailure::Check));
  // Well under the sleep's 600 s, so the limit ended the hung helper, not the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_TRUE(logged("update: the helper did not answer within 0.5 s: ended")) << logged_lines();
  EXPECT_TRUE(testing::reap_adopted(testing::pid_in(sleeper))) << "its group outlived it";

  // Before the unpacking began, a download's failure; after, the install's, and the folder it
  // made beside the bundle goes.
  struct Case {
    const char* name;
    std::string then;
    UpdateFailure failure;
  };
  const Case cases[] = {
      {.name = "downloading", .then = hang(), .failure = UpdateFailure::Download},
      {.name = "unpacking",
       .then = make_staging() + "\necho '{\"type\":\"unpacking\"}'\n" + hang(),
       .failure = UpdateFailure::Install},
  };
  // The real helper's check has its time, however loaded the machine.
  app.check_limit = 30s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the last case's id so that this case reads its own.
    fs::remove(sleeper);
    app.helper = stand_in(c.then, true);
    auto updater = update::system(app, log);
    ASSERT_EQ(updater->check(), offers("1.2.3"));
    EXPECT_EQ(failure_of(updater->install()), c.failure);
    EXPECT_TRUE(testing::reap_adopted(testing::pid_in(sleeper))) << "its group outlived it";
    expect_bundle_untouched();
  }
  EXPECT_EQ(cli::live_children(), 0u);
}

// Quit and the signals end the app's children: the helper too, with its group, and none starts
// after it.
TEST_F(UpdateHelper, TheAppsEndEndsItWithItsGroup) {
  auto app = settings();
  app.check_limit = 60s;
  app.helper = stand_in(hang());
  auto updater = update::system(app, log);
  std::optional<Checked> checked;
  std::jthread checking([&] { checked = updater->check(); });
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !fs::exists(sleeper) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(sleeper));
  // Ends every child of the app, including the hung helper and its sleep, which unblocks the
  // check.
  cli::end_children(100ms);
  checking.join();
  EXPECT_EQ(checked, failed(UpdateFailure::Check));
  EXPECT_TRUE(testing::reap_adopted(testing::pid_in(sleeper))) << "its group outlived it";
  // Refused as every child is once the app is ending (ECANCELED, in the CLI layer's words).
  EXPECT_EQ(update::system(app, log)->check(), failed(UpdateFailure::Check));
  // Lets children start again, so later tests can run helpers.
  cli::allow_children();
  EXPECT_TRUE(logged("update: the helper ended before its answer (signal 9)")) << logged_lines();
  EXPECT_TRUE(logged("update: the helper could not start: uncategorized error")) << logged_lines();
  EXPECT_EQ(cli::live_children(), 0u);
}

TEST_F(UpdateHelper, AnAnswerNotUnderstoodFailsTheJob) {
  publish("1.2.3");
  const std::string other_build =
      update::helper::encode(update::helper::Ready{update::helper::version, "0.0.1"});
  struct Case {
    const char* name;
    std::string then;
    UpdateFailure failure;
    std::string logged;
  };
  const std::string not_understood = "update: the helper's answer is not understood: ";
  // Each garbled answer is given with the reason decode_reply would give. Answers during the
  // download fail as Download, while the one after "unpacking" fails as Install, and its staging
  // folder must go.
  const Case cases[] = {
      {.name = "not JSON",
       .then = "echo 'Segmentation fault'",
       .failure = UpdateFailure::Download,
       .logged = not_understood + "not one JSON value"},
      {.name = "an unknown type",
       .then = R"(echo '{"type":"progress"}')",
       .failure = UpdateFailure::Download,
       .logged = not_understood + "unknown type \"progress\""},
      {.name = "a field missing",
       .then = R"(echo '{"type":"failed","kind":"network"}')",
       .failure = UpdateFailure::Download,
       .logged = not_understood + "no \"detail\""},
      {.name = "ready twice",
       .then = "echo '" + other_build + "'",
       .failure = UpdateFailure::Download,
       .logged = not_understood + "\"ready\" twice"},
      {.name = "a line over the bound",
       .then = "head -c 70000 /dev/zero | tr '\\0' x",
       .failure = UpdateFailure::Download,
       .logged = not_understood + "a line over 65536 bytes"},
      {.name = "nonsense while unpacking",
       .then = make_staging() + "\necho '{\"type\":\"unpacking\"}'\necho '{\"type\":'",
       .failure = UpdateFailure::Install,
       .logged = not_understood + "not one JSON value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = settings();
    // Nothing after the garbled line is waited for: the helper is ended at once.
    app.download_limit = 60s;
    app.unpack_limit = 60s;
    // hang() follows the garbled line, so a reader that kept waiting would wait out the 60 s
    // limit.
    app.helper = stand_in(c.then + "\n" + hang(), true);
    auto updater = update::system(app, log);
    ASSERT_EQ(updater->check(), offers("1.2.3"));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(updater->install()), c.failure);
    // Finishing under download_limit shows the job failed on the garbled line, not at its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, app.download_limit);
    EXPECT_TRUE(logged(c.logged)) << logged_lines();
    // Its group went with it, when it got as far as starting one.
    if (fs::exists(sleeper)) {
      EXPECT_TRUE(testing::reap_adopted(testing::pid_in(sleeper))) << "its group outlived it";
      fs::remove(sleeper);
    }
    expect_bundle_untouched();
  }

  // A helper of another build (an update replaced the bundle, the app was not relaunched yet).
  auto app = settings();
  app.helper = dir.path() / "other";
  // The helper answers ready for another build and then sleeps. The check fails at once, and the
  // log names the version and build it saw.
  test::write_file(*app.helper, "#!/bin/sh\necho '" + other_build + "'\nsleep 600\n");
  fs::permissions(*app.helper, fs::perms::owner_all);
  EXPECT_EQ(update::system(app, log)->check(), failed(UpdateFailure::Check));
  EXPECT_TRUE(logged("update: the helper is of another build (version " +
                     std::to_string(update::helper::version) + ", build 0.0.1)"))
      << logged_lines();
  // No helper at all.
  app.helper = dir.path() / "missing";
  // A helper path that does not exist fails the check, and the log gives the start error's text.
  EXPECT_EQ(update::system(app, log)->check(), failed(UpdateFailure::Check));
  EXPECT_TRUE(logged("update: the helper could not start: entity not found")) << logged_lines();
  EXPECT_EQ(cli::live_children(), 0u);
}

TEST_F(UpdateHelper, ItsStandardErrorIsLoggedCleanedAndBounded) {
  auto app = settings();
  // The 30 warnings carry color escapes and a bell, which must not reach the log, and the line of
  // 1,000 "y"s comes after the bound.
  app.helper = stand_in(
      "for n in $(seq 30); do printf 'warning \\033[31m%s\\033[0m\\a\\n' $n >&2; done\n"
      "head -c 1000 /dev/zero | tr '\\0' y >&2\n"
      R"(echo '{"type":"found","release":null}')");
  EXPECT_EQ(update::system(app, log)->check(), nothing());
  std::vector<std::string> lines;
  for (const auto& line : log->lines()) {
    if (line.starts_with("update: helper: ")) lines.push_back(line);
  }
  // The log holds logged_error_lines helper lines plus one closing note. The checks below show
  // those lines are "warning 1" through "warning 20", so the bound is 20.
  ASSERT_EQ(lines.size(), update::helper::logged_error_lines + 1) << logged_lines();
  EXPECT_EQ(lines.front(), "update: helper: warning 1");
  EXPECT_EQ(lines[update::helper::logged_error_lines - 1], "update: helper: warning 20");
  EXPECT_EQ(lines.back(), "update: helper: more lines not logged");
  EXPECT_EQ(cli::live_children(), 0u);
}

TEST_F(UpdateHelper, ItsErrorLinesAreRedactedAndCut) {
  auto app = settings();
  // The first line names a path under $HOME. "echo >&2" ends the line of 1,000 "y"s so it is
  // logged as a line of its own.
  app.helper = stand_in(
      "echo \"cannot read $HOME/.velmora/key\" >&2\n"
      "head -c 1000 /dev/zero | tr '\\0' y >&2\necho >&2\n" +
      std::string(R"(echo '{"type":"found","release":null}')"));
  EXPECT_EQ(update::system(app, log)->check(), nothing());
  // The home folder is logged as "~", not as its full path.
  EXPECT_TRUE(logged("update: helper: cannot read ~/.velmora/key")) << logged_lines();
  // The long line is cut to logged_error_chars characters.
  EXPECT_TRUE(logged("update: helper: " + std::string(update::helper::logged_error_chars, 'y')))
      << logged_lines();
}

}  // namespace
}  // namespace velmora
