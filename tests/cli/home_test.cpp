// The CLI search over a temporary home and PATH, the product home roots and the children's
// environment.

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "cli/velmora_home.hpp"
#include "support.hpp"

using namespace velmora::cli;

namespace velmora::testing {
namespace {

// Each test gets a fresh temporary home, and the fake environment is emptied both before and after
// it, so locale or XDG values set by one test never reach the next search.
class Search : public ::testing::Test {
 protected:
  void SetUp() override { set_fake_env({}); }
  void TearDown() override { set_fake_env({}); }

  const fs::path& home() const { return dir_.path(); }
  // The runtime directory holds the node runtimes and the current-node pointer file; the node form
  // is only taken for a pointer that resolves inside it.
  fs::path runtime() const { return home() / ".velmora" / "runtime"; }
  fs::path entry() const { return home() / ".velmora" / "cli" / "cli.js"; }
  fs::path local_cli() const { return home() / ".local" / "bin" / "velmora"; }

  // A PATH of nullopt means no PATH at all, which differs from an empty string only in how the
  // children's PATH is built; fake_env is the variable reader, so the real environment never
  // reaches the search.
  std::optional<Found> find(std::optional<std::string> path = std::nullopt,
                            std::optional<fs::path> override_path = std::nullopt) const {
    return cli::find_cli_with(home(), path, override_path, fake_env);
  }

  // A node runtime, its pointer file and the entry point, as the CLI's installer leaves them.
  fs::path node_install(const std::string& pointer_text) const {
    // Empty files are enough, because the search only asks for regular files and never for the
    // execute bit.
    const fs::path node = runtime() / "node-20" / "bin" / "node";
    write_file(node, "");
    write_file(entry(), "");
    write_file(runtime() / "current-node", pointer_text);
    return node;
  }

  TempDir dir_;
};

// The pointer text has a leading space and tab and a trailing newline, yet the program is the node
// path, so the text is trimmed first; the node form also wins although the user-local CLI exists.
TEST_F(Search, NodeFormTakesThePointerFileTrimmed) {
  const fs::path node = node_install("  \t" + (runtime() / "node-20/bin/node").string() + "\n");
  write_file(local_cli(), "");
  const auto found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, node);
  EXPECT_EQ(found->args, std::vector<std::string>{entry().string()});
  // The search's inputs, kept for the next search: the same home, PATH, override and reader.
  EXPECT_EQ(found->lookup.home, home());
  EXPECT_EQ(found->lookup.path, std::nullopt);
  EXPECT_EQ(found->lookup.cli_override, std::nullopt);
  // The reader is a std::function; target<> gives the stored function pointer only if that exact
  // type was stored, so the comparison proves fake_env itself was kept.
  ASSERT_TRUE(found->lookup.var);
  EXPECT_EQ(*found->lookup.var.target<std::optional<std::string> (*)(std::string_view)>(),
            &fake_env);
}

// Each case spoils the node form in one way, and every one must fall back to the user-local CLI
// with no arguments. A path with a .. component is refused even when it leads back inside the
// runtime directory.
TEST_F(Search, NodeFormRefusalsFallToTheUserLocalCli) {
  write_file(local_cli(), "");
  const fs::path outside = home() / "elsewhere" / "node";
  write_file(outside, "");
  struct Case {
    const char* what;
    std::string pointer;
    bool entry_present;
  };
  const std::vector<Case> cases = {
      {.what = "outside the runtime directory", .pointer = outside.string(), .entry_present = true},
      {.what = "a .. component",
       .pointer = (runtime() / "node-20/../node-20/bin/node").string(),
       .entry_present = true},
      {.what = "escaping with ..",
       .pointer = (runtime() / "../elsewhere/node").string(),
       .entry_present = true},
      {.what = "entry point missing",
       .pointer = (runtime() / "node-20/bin/node").string(),
       .entry_present = false},
      {.what = "not UTF-8",
       .pointer = (runtime() / "node-20/bin/node").string() + "\xff",
       .entry_present = true},
      {.what = "a directory",
       .pointer = (runtime() / "node-20/bin").string(),
       .entry_present = true},
      {.what = "relative", .pointer = "node-20/bin/node", .entry_present = true},
      {.what = "empty", .pointer = "  \n", .entry_present = true},
  };
  // The cases share one home: node_install rewrites the pointer and the entry point each round,
  // which brings back the entry point that the missing-entry case removes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node_install(c.pointer);
    if (!c.entry_present) fs::remove(entry());
    const auto found = find();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->program, local_cli());
    EXPECT_TRUE(found->args.empty());
  }
}

// The search on another thread; a search still running after the limit ends this test process
// (a FIFO would block it for good, /dev/zero would fill the memory).
std::optional<Found> promptly(const std::function<std::optional<Found>()>& search) {
  // The search is copied into the detached thread, so it stays valid if this function leaves by
  // std::_Exit while the thread is still blocked.
  std::promise<std::optional<Found>> result;
  auto done = result.get_future();
  std::thread([result = std::move(result), search]() mutable {
    result.set_value(search());
  }).detach();
  // After 3 s the process ends with std::_Exit, which skips the destructors; no thread is ever
  // joined, so a search stuck in a FIFO open cannot hang the run.
  if (done.wait_for(3s) != std::future_status::ready) {
    std::fprintf(stderr, "the search did not return\n");
    std::_Exit(1);
  }
  return done.get();
}

// The pointer holds node's path and a newline, and only a regular file of at most PATH_MAX bytes
// is read. With PATH_MAX at 4096 and a 60-byte path_text, the exact case writes 4036 spaces and
// then the path, 4096 bytes in all, and is accepted; the over case writes 4156 bytes and falls
// back. Links are followed, so a link to a regular file still counts.
TEST_F(Search, APointerThatIsNoRegularFileOfAPathsSizeIsUnreadable) {
  write_file(local_cli(), "");
  const fs::path node = node_install("");
  const fs::path pointer = runtime() / "current-node";
  const std::string path_text = node.string() + "\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool node_form;
  };
  const std::vector<Case> cases = {
      {.what = "a FIFO",
       .make = [&] { ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0); },
       .node_form = false},
      {.what = "a link to /dev/zero",
       .make = [&] { fs::create_symlink("/dev/zero", pointer); },
       .node_form = false},
      {.what = "a directory", .make = [&] { fs::create_directories(pointer); }, .node_form = false},
      {.what = "over a path's size",
       .make = [&] { write_file(pointer, std::string(PATH_MAX, ' ') + path_text); },
       .node_form = false},
      {.what = "exactly a path's size",
       .make =
           [&] { write_file(pointer, std::string(PATH_MAX - path_text.size(), ' ') + path_text); },
       .node_form = true},
      {.what = "a link to a regular file",
       .make =
           [&] {
             write_file(home() / "pointer", path_text);
             fs::create_symlink(home() / "pointer", pointer);
           },
       .node_form = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all rather than remove, because the previous case may have left a directory at the
    // pointer's place.
    fs::remove_all(pointer);
    c.make();
    // Wrapped in promptly because a FIFO with no writer blocks its open, and /dev/zero never ends.
    const auto found = promptly([this] { return find(); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->program, c.node_form ? node : local_cli());
  }
}

// A directory named velmora is a miss both in the local bin and on PATH. A link to a file with
// every permission removed is a hit, and the program reported is the link's own path, not its
// target.
TEST_F(Search, OnlyRegularFilesAreHits) {
  TempDir path_dir;
  fs::create_directories(local_cli());  // a directory named velmora
  fs::create_directories(path_dir.path() / "velmora");
  EXPECT_FALSE(find(path_dir.path().string()));

  // Neither permissions nor the execute bit are looked at; links are followed.
  TempDir second;
  write_file(second.path() / "real", "");
  fs::permissions(second.path() / "real", fs::perms::none);
  fs::create_symlink(second.path() / "real", second.path() / "velmora");
  const auto found = find(path_dir.path().string() + ":" + second.path().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, second.path() / "velmora");
}

// Empty entries, relative entries and "." are all skipped, even though the working directory holds
// velmora and rel/velmora. Among the absolute entries the first listed wins, so second beats
// first.
TEST_F(Search, PathEntriesInOrderAndOnlyAbsoluteOnes) {
  TempDir first, second, cwd;
  write_file(first.path() / "velmora", "");
  write_file(second.path() / "velmora", "");
  write_file(cwd.path() / "velmora", "");
  write_file(cwd.path() / "rel" / "velmora", "");
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  const auto relative_only = find("::rel:.");
  const auto ordered = find("rel::" + second.path().string() + ":" + first.path().string());
  // The working directory is restored before any ASSERT can return early and leave the process
  // inside the temporary directory.
  fs::current_path(before);
  EXPECT_FALSE(relative_only);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->program, second.path() / "velmora");

  // The user-local CLI comes before PATH.
  write_file(local_cli(), "");
  // With both present, the user-local CLI is taken before any PATH entry.
  EXPECT_EQ(find(first.path().string())->program, local_cli());
}

// The children's PATH starts with the local bin: with no PATH or an empty one it is the local bin
// alone, and with "/usr/bin:/bin" it becomes local bin + ":/usr/bin:/bin", with no stray colon.
TEST_F(Search, WithoutPathOnlyHomeLocationsAndTheChildPathIsTheLocalBin) {
  EXPECT_FALSE(find());
  write_file(local_cli(), "");
  const auto found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->envs.at(0),
            (std::pair<std::string, std::string>{"PATH", (home() / ".local/bin").string()}));
  const auto with_path = find("/usr/bin:/bin");
  EXPECT_EQ(with_path->envs.at(0).second, (home() / ".local/bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(find("")->envs.at(0).second, (home() / ".local/bin").string());
}

// LC_ALL is set to C.UTF-8 only when the locale in effect is not UTF-8. An empty LC_ALL counts as
// unset, LC_ALL=C overrides a UTF-8 LANG, and "utf8", "Utf8" and upper case all count as UTF-8. An
// invalid byte inside the name, ISO-8859-1 or no locale at all get the pair.
TEST_F(Search, LocaleDecidesTheLcAllPair) {
  write_file(local_cli(), "");
  struct Case {
    std::map<std::string, std::string> env;
    bool lc_all_added;
  };
  const std::vector<Case> cases = {
      {.env = {{"LC_ALL", ""}, {"LC_CTYPE", "EN_US.UTF-8"}}, .lc_all_added = false},
      {.env = {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, .lc_all_added = true},
      {.env = {{"LANG", "de_DE.utf8"}}, .lc_all_added = false},
      {.env = {{"LC_CTYPE", "C.Utf8"}, {"LANG", "C"}}, .lc_all_added = false},
      {.env = {{"LANG", "en_US.ISO-8859-1"}}, .lc_all_added = true},
      {.env = {{"LANG",
                "utf-\xff"
                "8"}},
       .lc_all_added = true},
      {.env = {}, .lc_all_added = true},
  };
  for (const auto& c : cases) {
    set_fake_env(c.env);
    const auto found = find();
    ASSERT_TRUE(found);
    // The whole list is compared, so nothing besides PATH and the optional LC_ALL is added, and
    // PATH comes first.
    cli::Env expected = {{"PATH", (home() / ".local/bin").string()}};
    if (c.lc_all_added) expected.emplace_back("LC_ALL", "C.UTF-8");
    EXPECT_EQ(found->envs, expected) << ::testing::PrintToString(c.env);
  }
}

// The XDG tree carries a marker and a valid node pointer, and the override names /bin/true; had
// the search read any of these variables, the program or its arguments would differ from the plain
// search.
TEST_F(Search, OverrideAndXdgVariablesChangeNothing) {
  write_file(local_cli(), "");
  const auto plain = find();
  TempDir xdg;
  write_file(xdg.path() / "velmora" / ".velmora-root", "");
  write_file(xdg.path() / "velmora" / "cli" / "cli.js", "");
  write_file(xdg.path() / "velmora" / "runtime" / "current-node",
             (xdg.path() / "velmora/runtime/node").string());
  write_file(xdg.path() / "velmora" / "runtime" / "node", "");
  set_fake_env({{"VELMORA_DEVICE_CLI", "/bin/true"},
                {"XDG_DATA_HOME", xdg.path().string()},
                {"XDG_STATE_HOME", xdg.path().string()}});
  const auto again = find();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->program, plain->program);
  EXPECT_EQ(again->args, plain->args);

  // Start-up passes allowed = false, so the variable never reaches the search.
  EXPECT_EQ(cli::cli_override(false, "/bin/true"), std::nullopt);
  EXPECT_EQ(cli::cli_override(true, ""), std::nullopt);
  EXPECT_EQ(cli::cli_override(true, std::nullopt), std::nullopt);
  EXPECT_EQ(cli::cli_override(true, "/opt/velmora"), fs::path("/opt/velmora"));
  // When switched on it is taken untested.
  const auto overridden = find(std::nullopt, fs::path("/no/such/velmora"));
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->program, "/no/such/velmora");
  EXPECT_TRUE(overridden->args.empty());
}

// Every probe callback fails the test if it is called, so with xdg left as HomeProbe sets it, both
// roots come from the home alone, /home/ann/.velmora, without a single check.
TEST(Roots, TheSearchLayoutIgnoresTheProbe) {
  velmora_home::HomeProbe probe;
  probe.exists = [](const fs::path&) -> bool {
    ADD_FAILURE() << "exists called";
    return false;
  };
  probe.is_file = [](const fs::path&) -> bool {
    ADD_FAILURE() << "is_file called";
    return false;
  };
  probe.var = [](std::string_view) -> std::optional<std::string> {
    ADD_FAILURE() << "var called";
    return std::nullopt;
  };
  const auto roots = velmora_home::velmora_roots_with("/home/ann", probe);
  EXPECT_EQ(roots, (velmora_home::Roots{"/home/ann/.velmora", "/home/ann/.velmora"}));
}

// XDG_DATA_HOME is absolute and XDG_STATE_HOME relative; the expected state root
// /home/ann/.local/state/velmora shows that a relative value is ignored and the home fallback
// used.
std::optional<std::string> xdg_vars(std::string_view name) {
  if (name == "XDG_DATA_HOME") return "/data";
  if (name == "XDG_STATE_HOME") return "relative/state";
  return std::nullopt;
}

TEST(Roots, XdgLayoutWhenSwitchedOn) {
  // marker says whether /data/velmora/.velmora-root is a file; product says whether
  // /home/ann/.velmora exists.
  const auto probe = [](bool marker, bool product) {
    velmora_home::HomeProbe p;
    p.var = xdg_vars;
    p.xdg = true;
    p.is_file = [marker](const fs::path& path) {
      return marker && path == fs::path("/data/velmora/.velmora-root");
    };
    p.exists = [product](const fs::path& path) {
      return product && path == fs::path("/home/ann/.velmora");
    };
    return p;
  };
  const velmora_home::Roots xdg{"/data/velmora", "/home/ann/.local/state/velmora"};
  const velmora_home::Roots product{"/home/ann/.velmora", "/home/ann/.velmora"};
  // The marker wins even over an existing product home. Without the marker an existing product
  // home is used, and with neither the XDG layout is chosen.
  EXPECT_EQ(velmora_home::velmora_roots_with("/home/ann", probe(true, true)), xdg);
  EXPECT_EQ(velmora_home::velmora_roots_with("/home/ann", probe(false, true)), product);
  EXPECT_EQ(velmora_home::velmora_roots_with("/home/ann", probe(false, false)), xdg);
  // With nullptr for the reader, the root is built from the fallback alone: /h, then .local/share,
  // then velmora.
  EXPECT_EQ(velmora_home::xdg_root("/h", "XDG_DATA_HOME", "share", nullptr),
            fs::path("/h/.local/share/velmora"));
}

}  // namespace
}  // namespace velmora::testing
