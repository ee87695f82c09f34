// Replacing the bundle folder from an archive: what is refused, and that nothing changes then.
#include "update/bundle_swap.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <thread>

#include "update_support.hpp"

namespace velmora::update::bundle_swap {
namespace {

namespace fs = std::filesystem;
using test::Entry;
using Kind = test::Entry::Kind;

// Name that replace requires for the executable under Contents/MacOS of the archive's bundle.
constexpr const char* program = "velmora-device";

// Each test gets a fresh temporary tree. apps holds the installed bundle, with an old program and
// an old-only file. outside is an empty sibling folder where any escaping entry would land.
class BundleSwap : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path apps = dir.path() / "apps";
  fs::path bundle = apps / "Velmora Device.app";
  fs::path outside = dir.path() / "outside";

  void SetUp() override {
    test::write_file(bundle / "Contents/MacOS" / program, "old");
    // owner_all gives the old program its execute bit, as an installed program has.
    fs::permissions(bundle / "Contents/MacOS" / program, fs::perms::owner_all);
    test::write_file(bundle / "Contents/old-only.txt", "old");
    fs::create_directories(outside);
  }

  // The folder around the bundle holds the bundle and nothing else (no temporary folder left).
  void expect_clean_parent() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(apps)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"Velmora Device.app"});
  }

  // The state that every refused replace must leave: the old program text, the old-only file
  // present, no staging folders, and outside still empty.
  void expect_unchanged() {
    EXPECT_EQ(test::read_text(bundle / "Contents/MacOS" / program), "old");
    EXPECT_TRUE(fs::exists(bundle / "Contents/old-only.txt"));
    expect_clean_parent();
    EXPECT_TRUE(fs::is_empty(outside));
  }

  // The temporary folders of installs beside the bundle.
  std::vector<fs::path> staging() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(apps)) {
      // Staging folders are hidden siblings named after the bundle with an ".update-" suffix, and
      // only names with this prefix are collected.
      if (entry.path().filename().string().starts_with(".Velmora Device.app.update-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // A folder holding a file that this user may not remove, as a release may carry one.
  static void make_read_only_folder(const fs::path& folder) {
    test::write_file(folder / "kept", "x");
    // Without owner_write the kept file cannot be unlinked, so anything removing this folder must
    // first restore its write permission.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }

  // Whether permission bits bind this thread; otherwise a read-only folder proves nothing.
  bool bits_bind() {
    const auto folder = dir.path() / "bits";
    make_read_only_folder(folder);
    std::error_code ec;
    // If the removal succeeds, the bits are not enforced for this process and bits_bind returns
    // false.
    fs::remove(folder / "kept", ec);
    return bool(ec);
  }

  // Repeats piece twelve times; used to build link targets that climb many levels.
  static std::string twelve(const std::string& piece) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += piece;
    return text;
  }

  // A minimal valid release from bundle_entries, with any extra entries appended, so each case
  // changes a known-good archive by only what it adds.
  static std::vector<Entry> release(std::vector<Entry> extra = {}) {
    auto entries = test::bundle_entries("Velmora Device.app", program, "new");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }
};

// A successful replace puts the archive's tree in whole. The new program is in place and the
// old-only file is gone. Links to a folder, relative links that leave a subfolder but stay in the
// bundle, hard links and chains through a self link all resolve. The program keeps its execute bit
// while the set-uid bit from 04755 is stripped.
TEST_F(BundleSwap, PutsTheArchivesBundleInPlace) {
  const auto archive = test::tar_gz(release({
      {"Velmora Device.app/Contents/Resources/", Kind::Dir, "", 0755},
      {"Velmora Device.app/Contents/Resources/a.txt", Kind::File, "a"},
      {"Velmora Device.app/Contents/Current", Kind::Symlink, "MacOS"},
      {"Velmora Device.app/Contents/Resources/up", Kind::Symlink, "../MacOS/velmora-device"},
      {"Velmora Device.app/Contents/Resources/b.txt", Kind::Hardlink,
       "Velmora Device.app/Contents/Resources/a.txt"},
      {"Velmora Device.app/Contents/setuid", Kind::File, "s", 04755},
      {"Velmora Device.app/Contents/Resources/self", Kind::Symlink, "."},
      {"Velmora Device.app/Contents/Resources/chain", Kind::Symlink,
       "self/self/../Current/velmora-device"},
  }));
  ASSERT_TRUE(replace(archive, bundle, program));
  EXPECT_EQ(test::read_text(bundle / "Contents/MacOS" / program), "new");
  EXPECT_FALSE(fs::exists(bundle / "Contents/old-only.txt"));
  EXPECT_EQ(test::read_text(bundle / "Contents/Current" / program), "new");
  EXPECT_EQ(test::read_text(bundle / "Contents/Resources/up"), "new");
  EXPECT_EQ(test::read_text(bundle / "Contents/Resources/b.txt"), "a");
  EXPECT_EQ(test::read_text(bundle / "Contents/Resources/chain"), "new");
  const auto perms = fs::status(bundle / "Contents/MacOS" / program).permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(bundle / "Contents/setuid").permissions() & fs::perms::set_uid,
            fs::perms::none);
  expect_clean_parent();
}

// The archive's single top-level folder need not carry the installed bundle's name; it still ends
// up at bundle.
TEST_F(BundleSwap, TheArchivesBundleMayHaveAnotherName) {
  ASSERT_TRUE(
      replace(test::tar_gz(test::bundle_entries("Other.app", program, "new")), bundle, program));
  EXPECT_EQ(test::read_text(bundle / "Contents/MacOS" / program), "new");
  expect_clean_parent();
}

// Every case must fail and leave the installed bundle untouched. Where culprit is set, the error
// text must end with ": " followed by the offending entry's path below the bundle.
TEST_F(BundleSwap, RefusesHarmfulOrWrongArchives) {
  const std::string out = outside.string();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string culprit = {};  // the link that the refusal names
  };
  // The cases cover escape by name, links that lead out, nowhere, in a loop or through a file, and
  // a fifo. They also cover a wrong top-level layout and a program that is wrong, not executable,
  // a link or a folder, plus an empty archive.
  const Case cases[] = {
      {.name = "dot-dot name",
       .entries = release({{"Velmora Device.app/../../outside/evil", Kind::File, "x"}})},
      {.name = "leading dot-dot", .entries = release({{"../outside/evil", Kind::File, "x"}})},
      {.name = "absolute name", .entries = release({{out + "/evil", Kind::File, "x"}})},
      {.name = "absolute link",
       .entries = release({{"Velmora Device.app/Contents/l", Kind::Symlink, out}})},
      {.name = "link out of the bundle",
       .entries = release({{"Velmora Device.app/Contents/l", Kind::Symlink, "../../../outside"}})},
      {.name = "link to the unpacking folder",
       .entries = release({{"Velmora Device.app/l", Kind::Symlink, ".."}})},
      {.name = "write through a link",
       .entries = release({{"Velmora Device.app/Contents/l", Kind::Symlink, "MacOS"},
                           {"Velmora Device.app/Contents/l/evil", Kind::File, "x"}})},
      {.name = "hard link out",
       .entries = release({{"Velmora Device.app/h", Kind::Hardlink, "../outside/x"}})},
      // Each link's text alone stays inside; followed, they leave the bundle.
      {.name = "a chain of links out",
       .entries = release({{"Velmora Device.app/a", Kind::Symlink, "."},
                           {"Velmora Device.app/t", Kind::Symlink, "a/a/../../outside"}}),
       .culprit = "t"},
      {.name = "a chain of links to /etc",
       .entries =
           release({{"Velmora Device.app/a", Kind::Symlink, "."},
                    {"Velmora Device.app/t", Kind::Symlink, twelve("a/") + twelve("../") + "etc"}}),
       .culprit = "t"},
      // `s` leads to the bundle's own "outside"; its hard link, a link too, two folders up.
      {.name = "a hard link to a deeper link",
       .entries =
           release({{"Velmora Device.app/outside/", Kind::Dir, "", 0755},
                    {"Velmora Device.app/d1/d2/d3/", Kind::Dir, "", 0755},
                    {"Velmora Device.app/d1/d2/d3/s", Kind::Symlink, "../../../outside"},
                    {"Velmora Device.app/d1/h", Kind::Hardlink, "Velmora Device.app/d1/d2/d3/s"}}),
       .culprit = "d1/h"},
      {.name = "a link leading nowhere",
       .entries = release({{"Velmora Device.app/Contents/l", Kind::Symlink, "missing"}}),
       .culprit = "Contents/l"},
      {.name = "links in a loop",
       .entries = release({{"Velmora Device.app/l1", Kind::Symlink, "l2"},
                           {"Velmora Device.app/l2", Kind::Symlink, "l1"}})},
      {.name = "a link through a file",
       .entries = release({{"Velmora Device.app/Contents/l", Kind::Symlink, "Info.txt/x"}}),
       .culprit = "Contents/l"},
      {.name = "fifo", .entries = release({{"Velmora Device.app/Contents/fifo", Kind::Fifo, ""}})},
      {.name = "two folders", .entries = release({{"Second.app/", Kind::Dir, "", 0755}})},
      {.name = "a loose file beside the bundle", .entries = release({{"README", Kind::File, "x"}})},
      {.name = "not a bundle", .entries = test::bundle_entries("Velmora Device", program, "new")},
      {.name = "upper-case extension",
       .entries = test::bundle_entries("Velmora Device.APP", program, "new")},
      {.name = "another program",
       .entries = test::bundle_entries("Velmora Device.app", "other", "new")},
      {.name = "program not runnable",
       .entries = {{"V.app/Contents/MacOS/velmora-device", Kind::File, "new", 0644}}},
      {.name = "program is a link",
       .entries = {{"V.app/Contents/MacOS/real", Kind::File, "new", 0755},
                   {"V.app/Contents/MacOS/velmora-device", Kind::Symlink, "real"}}},
      {.name = "program is a folder",
       .entries = {{"V.app/Contents/MacOS/velmora-device/", Kind::Dir, "", 0755}}},
      {.name = "empty archive", .entries = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = replace(test::tar_gz(c.entries), bundle, program);
    // The culprit is checked only after a refusal, since calling error() on a successful result is
    // not allowed; a wrongly accepted archive is caught by the next expectation instead.
    if (!result && !c.culprit.empty()) {
      EXPECT_TRUE(result.error().ends_with(": " + c.culprit)) << result.error();
    }
    EXPECT_FALSE(result);
    expect_unchanged();
    // The temp root itself must also get no evil file from a name that climbs with dot-dots.
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }
}

// Where links lead, followed the way the system follows them, by either resolver.
TEST(BundleLinks, JudgedByWhereTheyLead) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> links;  // path below the root, target
    // Whether links_stay_inside must accept the tree.
    bool inside;
  };
  // to_etc is twelve "a/" steps followed by twelve "../" and then "etc". Because a links to ".",
  // each a step stays at the root. The twelve climbs then rise far above the root, and etc
  // resolves from the filesystem root.
  std::string to_etc;
  for (int i = 0; i < 12; ++i) to_etc += "a/";
  for (int i = 0; i < 12; ++i) to_etc += "../";
  to_etc += "etc";
  const Case cases[] = {
      {.name = "no links", .links = {}, .inside = true},
      {.name = "to a folder", .links = {{"Contents/l", "MacOS"}}, .inside = true},
      {.name = "to the root itself",
       .links = {{"Contents/l", ".."}, {"self", "."}},
       .inside = true},
      {.name = "to a link to a file",
       .links = {{"Contents/l", "m"}, {"Contents/m", "MacOS/prog"}},
       .inside = true},
      {.name = "through a folder and back",
       .links = {{"Contents/l", "MacOS/../MacOS/prog"}},
       .inside = true},
      // Its text climbs above the root, but `deep` leads two folders down first.
      {.name = "back up from a deeper link",
       .links = {{"deep", "Contents/MacOS"}, {"t", "deep/../../x"}},
       .inside = true},
      {.name = "absolute", .links = {{"l", "/etc"}}, .inside = false},
      {.name = "to the folder above", .links = {{"Contents/l", "../.."}}, .inside = false},
      {.name = "a chain out", .links = {{"a", "."}, {"t", "a/a/../x"}}, .inside = false},
      {.name = "a chain to /etc", .links = {{"a", "."}, {"t", to_etc}}, .inside = false},
      {.name = "out through another link",
       .links = {{"up", ".."}, {"Contents/l", "../up/x"}},
       .inside = false},
      {.name = "nowhere", .links = {{"l", "missing"}}, .inside = false},
      {.name = "a loop", .links = {{"l1", "l2"}, {"l2", "l1"}}, .inside = false},
      {.name = "through a file", .links = {{"l", "x/y"}}, .inside = false},
      {.name = "a file named as a folder", .links = {{"l", "x/"}}, .inside = false},
  };
  // Every case runs with both Resolver values, and each must give the verdict in inside.
  for (const auto how : {Resolver::Steps, Resolver::Kernel}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == Resolver::Kernel ? " (kernel)" : " (steps)"));
      // A fresh tree per case. The root holds Contents/MacOS/prog and a file x, and another x sits
      // just above the root. A link that leaves the root therefore lands on an existing file, so
      // refusing it tests leaving, not a missing target.
      test::TempDir dir;
      const fs::path root = dir.path() / "X.app";
      test::write_file(root / "Contents/MacOS/prog", "p");
      test::write_file(root / "x", "x");
      test::write_file(dir.path() / "x", "outside");
      for (const auto& [path, target] : c.links) fs::create_symlink(target, root / path);
      const auto result = links_stay_inside(root, how);
      // When the kernel resolver is unavailable, its error mentions kernel; that skips the rest of
      // the test rather than failing it.
      if (how == Resolver::Kernel && !result &&
          result.error().find("kernel") != std::string::npos) {
        GTEST_SKIP() << "no openat2 here";
      }
      EXPECT_EQ(bool(result), c.inside) << (result ? "" : result.error());
    }
  }
}

// Plain text, the first half of a valid archive and an empty byte list are each refused, with the
// bundle left unchanged.
TEST_F(BundleSwap, RefusesWhatIsNotAGzippedTar) {
  const auto good = test::tar_gz(release());
  const test::Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  for (const auto& bytes : {test::bytes_of("plain text"), truncated, test::Bytes{}}) {
    EXPECT_FALSE(replace(bytes, bundle, program)) << bytes.size();
    expect_unchanged();
  }
}

// A missing bundle path is refused, and so is a program name that is empty, "." or "..", or that
// contains a slash.
TEST_F(BundleSwap, NeedsAnExistingBundleAndAProgramName) {
  const auto archive = test::tar_gz(release());
  EXPECT_FALSE(replace(archive, apps / "Missing.app", program));
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(replace(archive, bundle, name));
  expect_unchanged();
}

TEST_F(BundleSwap, RefusesWhatUnpacksBeyondTheLimits) {
  // The release itself: 5 entries, 11 bytes ("new" and "info new").
  const Limits limits{.max_bytes = 4096, .max_entries = 12};
  // Makes count regular files of size NUL bytes, each named by size and index so that names never
  // repeat.
  const auto files = [](int count, std::size_t size) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
      entries.push_back({"Velmora Device.app/" + std::to_string(size) + "-" + std::to_string(i),
                         Kind::File, std::string(size, '\0')});
    }
    return entries;
  };
  const auto with = [](std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Entry> extra;
  };
  // Counting the release's 5 entries and 11 bytes: 4086 plus six empty files gives 12 entries and
  // 4097 bytes. 4085 plus seven empty files gives 13 entries and 4096 bytes. Five 1000-byte files
  // give 10 entries and 5011 bytes. Eight nested folders give 13 entries and add no bytes.
  const Case refused[] = {
      {.name = "one byte too many", .extra = with(files(1, 4086), files(6, 0))},
      {.name = "one entry too many", .extra = with(files(1, 4085), files(7, 0))},
      {.name = "small files adding up", .extra = files(5, 1000)},
      {.name = "folders count",
       .extra = {{"Velmora Device.app/d/", Kind::Dir, "", 0755},
                 {"Velmora Device.app/d/e/", Kind::Dir, "", 0755},
                 {"Velmora Device.app/d/e/f/", Kind::Dir, "", 0755},
                 {"Velmora Device.app/d/e/f/g/", Kind::Dir, "", 0755},
                 {"Velmora Device.app/d/e/f/g/h/", Kind::Dir, "", 0755},
                 {"Velmora Device.app/d/e/f/g/h/i/", Kind::Dir, "", 0755},
                 {"Velmora Device.app/d/e/f/g/h/i/j/", Kind::Dir, "", 0755},
                 {"Velmora Device.app/d/e/f/g/h/i/j/k/", Kind::Dir, "", 0755}}},
  };
  for (const auto& c : refused) {
    const auto result = replace(test::tar_gz(release(c.extra)), bundle, program, limits);
    ASSERT_FALSE(result) << c.name;
    // Either limit's message is accepted, because a case may cross only one of them.
    EXPECT_TRUE(result.error().starts_with("more than 12 entries") ||
                result.error().starts_with("unpacks to more than 4096 bytes"))
        << c.name << ": " << result.error();
    expect_unchanged();
  }
  // Exactly at both limits.
  ASSERT_TRUE(
      replace(test::tar_gz(release(with(files(1, 4085), files(6, 0)))), bundle, program, limits));
  // 4085 plus six empty files makes 12 entries and 4096 bytes. The largest file and the last empty
  // one must both be present after unpacking.
  EXPECT_EQ(fs::file_size(bundle / "4085-0"), 4085u);
  EXPECT_TRUE(fs::exists(bundle / "0-5"));
  expect_clean_parent();
}

TEST_F(BundleSwap, RemovesItsFolderWhateverReadOnlyFoldersItHolds) {
  const test::Unprivileged user;
  // Stops the test where permission bits are not enforced, since the cleanup checks would then
  // pass without proving anything.
  ASSERT_TRUE(bits_bind());
  const std::vector<Entry> read_only = {
      {"Velmora Device.app/ro/", Kind::Dir, "", 0555},
      {"Velmora Device.app/ro/kept", Kind::File, "x"},
  };
  // A refused archive whose unpacked tree holds a read-only folder must still leave no staging
  // folder behind.
  auto refused = read_only;
  refused.push_back({"Velmora Device.app/l", Kind::Symlink, "missing"});
  EXPECT_FALSE(replace(test::tar_gz(release(refused)), bundle, program));
  expect_unchanged();

  // With exchange emptied and the second move failing, this install fails partway through the
  // swap. It must still leave the old bundle in place and no staging folder, even though the new
  // tree holds a read-only folder.
  Moves moves = system_moves();
  moves.exchange = {};
  moves.move = [n = 0](const fs::path& from, const fs::path& to) mutable {
    // n counts the calls; the second call returns false without renaming, and every other call
    // performs a real rename.
    return ++n != 2 && ::rename(from.c_str(), to.c_str()) == 0;
  };
  EXPECT_FALSE(replace(test::tar_gz(release(read_only)), bundle, program, {}, moves));
  expect_unchanged();

  // The old bundle, which the install moves into its folder, holds one too.
  make_read_only_folder(bundle / "Contents/ro");
  // The old bundle, moved aside into the staging folder, must be removed in spite of its read-only
  // subfolder.
  ASSERT_TRUE(replace(test::tar_gz(release()), bundle, program));
  EXPECT_EQ(test::read_text(bundle / "Contents/MacOS" / program), "new");
  expect_clean_parent();
}

// Before installing, replace removes leftover staging folders of this bundle, even ones that are
// read-only or have no permissions. It leaves alone another bundle's folder, a suffix of another
// shape such as keep, a name without the leading dot, and a symlink that only looks like a staging
// folder.
TEST_F(BundleSwap, RemovesTheFoldersOfEarlierInstallsFirst) {
  const fs::path stale = apps / ".Velmora Device.app.update-a1b2c3";
  make_read_only_folder(stale / "unpacked/Velmora Device.app/Contents/ro");
  fs::permissions(stale, fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory(apps / ".Velmora Device.app.update-zzzzzz");
  // No permission bits at all: cleanup must cope with a folder it cannot even list.
  fs::permissions(apps / ".Velmora Device.app.update-zzzzzz", fs::perms::none);
  // Not the folders of installs of this bundle, or not folders.
  const std::vector<std::string> kept = {
      ".Other.app.update-abcdef", ".Velmora Device.app.update-keep",
      ".Velmora Device.app.update-link00", "Velmora Device.app.update-abcdef"};
  fs::create_directory(apps / kept[0]);
  fs::create_directory(apps / kept[1]);
  test::write_file(outside / "precious", "x");
  // This symlink has a staging-folder name but points at outside; following it during cleanup
  // would delete precious.
  fs::create_directory_symlink(outside, apps / kept[2]);
  fs::create_directory(apps / kept[3]);

  const test::Unprivileged user;
  ASSERT_TRUE(bits_bind());
  ASSERT_TRUE(replace(test::tar_gz(release()), bundle, program));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(apps)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  auto expected = kept;
  expected.push_back("Velmora Device.app");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The file behind the symlink survives, so cleanup did not follow the link.
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

// Killed just before and just after the swap; the old bundle holds a read-only folder.
TEST_F(BundleSwap, TheFolderOfAKilledInstallGoesWithTheNext) {
  const auto archive = dir.path() / "release.tar.gz";
  test::write_file(archive, test::tar_gz(release()));
  make_read_only_folder(bundle / "Contents/ro");
  for (const char* stop : {"before-swap", "after-swap"}) {
    // The child installs from the archive file and prints ready at the named stop point; it is
    // killed there, which leaves its staging folder.
    test::Child child({VELMORA_INSTALL_CHILD, archive.string(), bundle.string(), program, stop});
    ASSERT_EQ(child.line(std::chrono::seconds(10)), "ready") << stop;
    child.kill();
    // One staging folder remains after each kill, so the after-swap run did not keep the
    // before-swap leftover beside its own.
    EXPECT_EQ(staging().size(), 1u) << stop;
  }
  // The after-swap kill came once the new bundle was in place, so the new program stays.
  EXPECT_EQ(test::read_text(bundle / "Contents/MacOS" / program), "new");
  const test::Unprivileged user;
  ASSERT_TRUE(bits_bind());
  // The next replace, run unprivileged, must clear the dead install's folder, including the old
  // bundle's read-only subfolder.
  ASSERT_TRUE(replace(test::tar_gz(release()), bundle, program));
  expect_clean_parent();
}

TEST_F(BundleSwap, InstallsKilledAtRandomMomentsLeaveNothingToTheNext) {
  const auto archive = dir.path() / "release.tar.gz";
  test::write_file(archive, test::tar_gz(release()));
  // The seed goes into the trace, so a failing sequence of timings can be replayed.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 10; ++round) {
    test::Child child({VELMORA_INSTALL_CHILD, archive.string(), bundle.string(), program, "again"});
    // random() % 40 gives 0 to 39, so each child runs for 1 to 40 milliseconds before its Child
    // object leaves scope.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 40));
  }
  // Whatever the interrupted installs left, a normal replace must succeed and leave only the
  // bundle.
  ASSERT_TRUE(replace(test::tar_gz(release()), bundle, program));
  EXPECT_EQ(test::read_text(bundle / "Contents/MacOS" / program), "new");
  expect_clean_parent();
}

// While a child holds an install paused before the swap, a second replace is refused with a fixed
// message. That replace must not treat the live install's staging folder as stale.
TEST_F(BundleSwap, OneInstallAtATimeBesideABundle) {
  const auto archive = dir.path() / "release.tar.gz";
  test::write_file(archive, test::tar_gz(release()));
  test::Child child(
      {VELMORA_INSTALL_CHILD, archive.string(), bundle.string(), program, "before-swap"});
  ASSERT_EQ(child.line(std::chrono::seconds(10)), "ready");
  const auto second = replace(test::tar_gz(release()), bundle, program);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another install is under way beside the bundle");
  EXPECT_EQ(staging().size(), 1u) << "the running install's folder is not stale";
  // Once the child is dead, its folder counts as stale and the next replace succeeds.
  child.kill();
  ASSERT_TRUE(replace(test::tar_gz(release()), bundle, program));
  expect_clean_parent();
}

// When exchange returns false, replace swaps with separate moves and still ends with the new
// bundle and no leftovers.
TEST_F(BundleSwap, TwoStepSwapWhenExchangeIsUnavailable) {
  Moves moves = system_moves();
  moves.exchange = [](const fs::path&, const fs::path&) { return false; };
  ASSERT_TRUE(replace(test::tar_gz(release()), bundle, program, {}, moves));
  EXPECT_EQ(test::read_text(bundle / "Contents/MacOS" / program), "new");
  expect_clean_parent();
}

TEST_F(BundleSwap, RollsBackWhenTheNewBundleCannotBePutInPlace) {
  // Counts every call to move, whether it failed or not.
  int moves_made = 0;
  Moves moves = system_moves();
  moves.exchange = [](const fs::path&, const fs::path&) { return false; };
  const auto real_move = moves.move;
  moves.move = [&](const fs::path& from, const fs::path& to) {
    return ++moves_made != 2 && real_move(from, to);  // the second move fails
  };
  const auto result = replace(test::tar_gz(release()), bundle, program, {}, moves);
  ASSERT_FALSE(result);
  EXPECT_EQ(moves_made, 3);  // aside, (failed) in, back
  expect_unchanged();
}

TEST_F(BundleSwap, ReportsWhenEvenTheRollbackFails) {
  Moves moves;
  // Only the first move succeeds: it moves the old bundle aside. Moving the fresh bundle in then
  // fails, and so does moving the old one back, so the error must say both.
  moves.move = [n = 0](const fs::path&, const fs::path&) mutable { return ++n == 1; };
  const auto result = swap(dir.path() / "fresh", bundle, dir.path() / "backup", moves);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("nor the old one back"), std::string::npos);
}

}  // namespace
}  // namespace velmora::update::bundle_swap
