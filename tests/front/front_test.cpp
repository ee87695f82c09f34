/*
 * Checks how the front application is reported. front_line turns an identifier into a one-field
 * JSON line, and FrontFeed keeps the last line and returns a new one only when it changes.
 * MacFront reports the frontmost application at start and then the application named in each
 * activation. The last test covers how the session's workspace is chosen from environment
 * variables and that its reason is logged once.
 */
#include "follow/front.hpp"

#include <gtest/gtest.h>

#include "follow/front_macos.hpp"
#include "support.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

using platform::Activation;
using platform::RunningApplication;

TEST(FrontLine, ShowsOnlyWhollyPermittedValues) {
  const std::string permitted200(200, 'a');
  std::string plus_at_150 = permitted200;
  plus_at_150[149] = '+';
  // Letters, digits, spaces, '-', '_' and '.' pass. A value is cut to 128 characters only when all
  // of it passes, so a '+' at position 150, past the cut, still empties it. Each other character
  // tested, including a non-ASCII byte, newline, quote, backslash and NUL, yields the empty value
  // instead of an escaped one.
  const std::pair<std::string, std::string> cases[] = {
      {"com.apple.Terminal", R"({"front":"com.apple.Terminal"})"},
      {"", R"({"front":""})"},
      {"My App-2_x.y Z", R"({"front":"My App-2_x.y Z"})"},
      {permitted200, R"({"front":")" + std::string(128, 'a') + R"("})"},
      {plus_at_150, R"({"front":""})"},
      {"com.example+beta", R"({"front":""})"},
      {"com/example", R"({"front":""})"},
      {"com.caf\xc3\xa9", R"({"front":""})"},
      {"com.example\n", R"({"front":""})"},
      {"com.\"quoted\"", R"({"front":""})"},
      {"back\\slash", R"({"front":""})"},
      {std::string("nul\0byte", 8), R"({"front":""})"},
  };
  for (const auto& [value, line] : cases) EXPECT_EQ(front::front_line(value), line) << value;
}

TEST(FrontFeed, ReturnsALineOnlyWhenItChanges) {
  FrontFeed feed;
  // Comparison is on the formatted line, so "x+y" and "x/y" both give the empty value and the
  // second counts as unchanged; last holds the line returned most recently.
  EXPECT_EQ(feed.changed(""), R"({"front":""})");
  EXPECT_EQ(feed.changed(""), std::nullopt);
  EXPECT_EQ(feed.changed("a"), R"({"front":"a"})");
  EXPECT_EQ(feed.changed("a"), std::nullopt);
  EXPECT_EQ(feed.changed("b"), R"({"front":"b"})");
  EXPECT_EQ(feed.changed("a"), R"({"front":"a"})");
  EXPECT_EQ(feed.last, R"({"front":"a"})");
  // Two different invalid identifiers show the same empty value.
  EXPECT_EQ(feed.changed("x+y"), R"({"front":""})");
  EXPECT_EQ(feed.changed("x/y"), std::nullopt);
}

struct FakeWorkspace final : platform::Workspace {
  std::optional<RunningApplication> frontmost_application() override { return front; }
  // Handlers are kept so that post can call each of them in turn.
  void on_activation(std::function<void(const Activation&)> handler) override {
    handlers.push_back(std::move(handler));
  }
  std::vector<RunningApplication> running_applications(std::string_view) override { return {}; }
  void post(const Activation& notice) {
    for (const auto& handler : handlers) handler(notice);
  }

  std::optional<RunningApplication> front;
  std::vector<std::function<void(const Activation&)>> handlers;
};

Activation activated(std::optional<std::map<std::string, Activation::Value, std::less<>>> info) {
  return Activation{std::move(info)};
}

TEST(MacFront, ReportsTheFrontmostAtOnceThenEveryActivation) {
  auto workspace = std::make_shared<FakeWorkspace>();
  workspace->front = RunningApplication{"com.apple.Terminal", 10, std::nullopt};
  std::vector<std::string> heard;
  MacFront source(workspace);
  // start reports synchronously and registers one activation handler.
  source.start([&](std::string_view id) { heard.emplace_back(id); });
  EXPECT_EQ(heard, std::vector<std::string>{"com.apple.Terminal"});
  ASSERT_EQ(workspace->handlers.size(), 1u);

  const std::string key(platform::application_key);
  workspace->post(activated({{{key, RunningApplication{"com.openai.codex", 11, {}}}}}));
  // No info, an empty map, something other than an application under application_key, only another
  // key, and an application without an identifier each report the empty text. Repeats are not
  // filtered here, unlike FrontFeed.
  workspace->post(activated(std::nullopt));
  workspace->post(activated({{}}));
  workspace->post(activated({{{key, platform::OtherObject{}}}}));
  workspace->post(activated({{{"other", RunningApplication{"com.x", 12, {}}}}}));
  workspace->post(activated({{{key, RunningApplication{std::nullopt, 13, {}}}}}));
  EXPECT_EQ(heard, (std::vector<std::string>{"com.apple.Terminal", "com.openai.codex", "", "", "",
                                             "", ""}));
}

TEST(MacFront, NoFrontmostApplicationOrNoIdentifierIsTheEmptyText) {
  // A missing frontmost application and one without an identifier both report "" once.
  for (const auto& front : {std::optional<RunningApplication>(),
                            std::optional(RunningApplication{std::nullopt, 5, {}})}) {
    auto workspace = std::make_shared<FakeWorkspace>();
    workspace->front = front;
    std::vector<std::string> heard;
    MacFront(workspace).start([&](std::string_view id) { heard.emplace_back(id); });
    EXPECT_EQ(heard, std::vector<std::string>{""});
  }
}

// Where nothing can be asked, the stand-in reports one empty front, and the log says why once.
TEST(SystemFront, WithoutAnX11DisplayTheStandInServes) {
  // No DISPLAY, or an empty one, gives the no-display line. DISPLAY set beside WAYLAND_DISPLAY or
  // XDG_SESSION_TYPE=wayland gives the Wayland line.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{}, "workspace: no display: no front application and no running one are reported"},
      {{{"DISPLAY", ""}},
       "workspace: no display: no front application and no running one are reported"},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "workspace: a Wayland session, where XWayland sees only X11 programs: no front application "
       "and no running one are reported"},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}},
       "workspace: a Wayland session, where XWayland sees only X11 programs: no front application "
       "and no running one are reported"},
  };
  for (const auto& [env, line] : cases) {
    SCOPED_TRACE(line);
    testing::set_fake_env(env);
    auto log = std::make_shared<testing::MemoryLog>();
    const auto workspace = platform::session_workspace(log, testing::fake_env);
    // The workspace is the same shared object system_workspace returns, and exactly one line is
    // logged.
    EXPECT_EQ(workspace, platform::system_workspace());
    EXPECT_EQ(log->lines(), std::vector<std::string>{line});
    std::vector<std::string> heard;
    MacFront(workspace).start([&](std::string_view id) { heard.emplace_back(id); });
    EXPECT_EQ(heard, std::vector<std::string>{""});
  }
  // A display that cannot be reached: the workspace's own thread finds it out (the caller never
  // waits on it) and says so once; it answers as the stand-in does.
  {
    testing::set_fake_env({{"DISPLAY", ":65000"}, {"XDG_SESSION_TYPE", "x11"}});
    auto log = std::make_shared<testing::MemoryLog>();
    const auto workspace = platform::session_workspace(log, testing::fake_env);
    ASSERT_TRUE(workspace);
    const std::vector<std::string> line = {
        "workspace: cannot connect to the X display \":65000\" (error 1): no front "
        "application and no running one are reported"};
    // Waits up to ten seconds, because the connection failure is found on the workspace's own
    // thread.
    EXPECT_TRUE(testing::wait_until([&] { return log->lines() == line; }, std::chrono::seconds(10)))
        << ::testing::PrintToString(log->lines());
    std::vector<std::string> heard;
    MacFront(workspace).start([&](std::string_view id) { heard.emplace_back(id); });
    EXPECT_EQ(heard, std::vector<std::string>{""});
    EXPECT_EQ(workspace->running_applications("org.example.Any").size(), 0u);
    // Later queries add no further line.
    EXPECT_EQ(log->lines(), line);
  }
  // The shared workspace is made once: a second asker gets it without a second line.
  testing::set_fake_env({});
  auto log = std::make_shared<testing::MemoryLog>();
  // front::system logs the no-display line once, and the following shared_workspace call returns
  // the same workspace without logging again.
  const auto source = front::system(log, testing::fake_env);
  EXPECT_EQ(platform::shared_workspace(log, testing::fake_env), platform::system_workspace());
  EXPECT_EQ(log->lines().size(), 1u);
}

}  // namespace
}  // namespace velmora
