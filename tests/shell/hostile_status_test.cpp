// What a CLI may say about the device, through the status reader and the menu model, to the
// labels the tray shows: the device's state always reaches the menu, and every label is one the
// tray can draw.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "drawable.hpp"

namespace velmora {
namespace {

using core::DialStatus;
using core::Model;

using namespace std::string_literals;

Model running(DialStatus status) {
  Model m;
  m.cli_state = core::CliState::Ready;
  m.outcome = core::ServiceState::Running;
  m.signed_in_state = core::SignInState::Yes;
  m.chatgpt_installed = true;
  m.status = std::move(status);
  return m;
}

// The labels the tray shows for the status's menu.
std::vector<std::string> shown_labels(const DialStatus& status) {
  std::vector<std::string> shown;
  for (const auto& label : testing::menu_labels(core::model::menu(running(status)))) {
    shown.push_back(testing::shown(label));
  }
  return shown;
}

TEST(HostileStatus, TheUnplugShowsInADrawableMenu) {
  const std::string long_problem(60000, 'p');
  struct Case {
    std::string line;
    std::string dial;  // the first label as the tray shows it
  };
  const std::vector<Case> cases = {
      {R"({"attached":false,"problem":"Unplugged\u0000"})", "Unplugged "},
      {R"({"attached":false,"battery":1e400})", "Plug in your device"},
      {R"({"attached":false,"fw":"\ud800"})", "Plug in your device"},
      {R"({"attached":false,"notify":[1e400]})", "Plug in your device"},
      {R"({"attached":false,"problem":")" + long_problem + "\"}", std::string(119, 'p') + "\u2026"},
      {R"({"attached":false,"problem":"Unplugged\n\tcheck\u2028the cable\u2029"})",
       "Unplugged  check the cable "},
      {R"({"attached":false,"problem":"Dial \ud83d\ude00 \udc00gone"})",
       "Dial \U0001F600 \uFFFDgone"},
  };
  const auto ready = core::read_status(R"({"attached":true,"muted":false,"notify":"full"})");
  ASSERT_TRUE(ready);
  ASSERT_EQ(shown_labels(*ready).front(), "Device ready");
  for (const auto& c : cases) {
    const auto status = core::read_status(c.line);
    ASSERT_TRUE(status) << c.line.substr(0, 80);
    const auto shown = shown_labels(*status);
    EXPECT_EQ(shown.front(), c.dial) << c.line.substr(0, 80);
    for (const auto& label : shown) EXPECT_TRUE(testing::drawable(label)) << label;
  }
}

// Random lines, most of them statuses, built from the pieces a hostile or broken CLI sends.
class LineMaker {
 public:
  explicit LineMaker(std::uint32_t seed) : random_(seed) {}

  std::string line() {
    std::string out = "{";
    const int members = pick(8);
    bool attached = false;
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      const std::string key = one_of(keys);
      if (key == "attached") {
        if (attached) continue;
        attached = true;
      }
      out += '"' + key + "\":" + value(key);
    }
    if (!attached) out += std::string(members > 0 ? "," : "") + R"("attached":)" + boolean();
    return out + "}";
  }

 private:
  static constexpr const char* keys[] = {"attached", "updating", "fw",      "hw",    "board",
                                         "problem",  "muted",    "notify",  "x",     "battery",
                                         "\\ud800",  "n\\u0000", "problem", "notify"};
  static constexpr const char* pieces[] = {
      "Unplugged",      "\\u0000", "\\n",     "\\t",        "\\r",     "\\u001b",
      "\\u007f",        "\\u0085", "\\u2028", "\\u2029",    "\\ud800", "\\udc00",
      "\\\\",           "\\\"",    "\u00e9",  "\U0001F600", "\u200B",  " ",
      "\\ud83d\\ude00", "\u202E",  "_",       "\u2026"};

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <class T, std::size_t N>
  std::string one_of(const T (&list)[N]) {
    return list[pick(static_cast<int>(N))];
  }
  std::string boolean() { return pick(2) == 0 ? "true" : "false"; }

  std::string text() {
    std::string out = "\"";
    // Now and then one piece many times over: labels far over the limit.
    const int count = pick(10) == 0 ? 100 + pick(3000) : pick(12);
    const std::string repeated = one_of(pieces);
    for (int i = 0; i < count; ++i) out += pick(3) == 0 ? repeated : one_of(pieces);
    return out + "\"";
  }

  std::string any_value(int depth) {
    switch (pick(depth > 2 ? 5 : 7)) {
      case 0:
        return text();
      case 1:
        return one_of(numbers);
      case 2:
        return boolean();
      case 3:
        return "null";
      case 4:
        return "\"" + std::string(pick(2) == 0 ? "full" : "you") + "\"";
      case 5:
        return "[" + any_value(depth + 1) + "," + any_value(depth + 1) + "]";
      default:
        return "{\"k\":" + any_value(depth + 1) + "}";
    }
  }

  // Mostly values of the key's type, so that most lines are statuses.
  std::string value(const std::string& key) {
    if (pick(8) == 0) return any_value(0);
    if (key == "attached" || key == "muted") return boolean();
    if (key == "notify" || key == "x" || key == "battery") return any_value(0);
    return pick(6) == 0 ? "null" : text();
  }

  static constexpr const char* numbers[] = {
      "0", "-1", "1e400", "-1e400", "1.5e-999", "123456789012345678901234567890", "2e308"};

  std::mt19937 random_;
};

// Every status the reader accepts gives a menu whose every label the tray draws.
TEST(HostileStatus, EveryAcceptedStatusGivesDrawableLabels) {
  LineMaker maker(29);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string line = maker.line();
    const auto status = core::read_status(line);
    if (!status) continue;
    ++accepted;
    for (const auto& label : shown_labels(*status)) {
      ASSERT_TRUE(testing::drawable(label)) << line << "\n" << label;
    }
  }
  // The lines must mostly be statuses, or the test tests little.
  EXPECT_GT(accepted, 2000);
}

}  // namespace
}  // namespace velmora
