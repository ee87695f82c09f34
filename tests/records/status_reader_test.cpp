// The watch stream's status reader: which lines are statuses and what they say.

#include <gtest/gtest.h>

#include <string>

#include "core/types.hpp"

using namespace velmora::core;

namespace velmora {
namespace {

struct StatusCase {
  std::string line;
  DialStatus status;
};

DialStatus attached() {
  DialStatus status;
  status.attached = true;
  return status;
}

DialStatus with(auto change) {
  auto status = attached();
  change(status);
  return status;
}

class StatusRead : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusRead, GivesTheStatus) {
  const auto status = read_status(GetParam().line);
  ASSERT_TRUE(status) << GetParam().line;
  EXPECT_EQ(*status, GetParam().status) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StatusRead,
    ::testing::Values(
        StatusCase{.line = R"({"attached":true})", .status = attached()},
        StatusCase{.line = " \t\r\n{\"attached\":false} \t\r\n", .status = DialStatus{}},
        StatusCase{
            .line = R"({"attached":true,"updating":"40%","fw":"1.2.3","hw":"rev2","board":"b7",)"
                    R"("problem":"Dial is low on battery","muted":true,"notify":"full"})",
            .status = DialStatus{true, "40%", "1.2.3", "rev2", "b7", "Dial is low on battery", true,
                                 NotifyMode::Full}},
        StatusCase{.line = R"({"notify":"you","muted":false,"attached":true})",
                   .status = with([](auto& s) {
                     s.notify = NotifyMode::You;
                     s.muted = false;
                   })},
        // Any other notify value means no mode, and the line is still a status.
        StatusCase{.line = R"({"attached":true,"notify":"FULL"})", .status = attached()},
        StatusCase{.line = R"({"attached":true,"notify":null})", .status = attached()},
        StatusCase{.line = R"({"attached":true,"notify":7})", .status = attached()},
        StatusCase{.line = R"({"attached":true,"notify":true})", .status = attached()},
        StatusCase{.line = R"({"attached":true,"notify":["you"]})", .status = attached()},
        StatusCase{.line = R"({"attached":true,"notify":{"mode":"full"}})", .status = attached()},
        // Null is absence.
        StatusCase{.line = R"({"attached":true,"updating":null,"fw":null,"hw":null,"board":null,)"
                           R"("problem":null,"muted":null})",
                   .status = attached()},
        // Unknown keys are skipped whatever their value, also nested and repeated.
        StatusCase{.line = R"({"extra":{"a":[1,{"fw":2,"attached":null}],"b":{}},"attached":true,)"
                           R"("list":[[[]]],"extra":-1.5e300,"n":123456789012345678901234567890})",
                   .status = attached()},
        // Escapes are decoded, in values and in keys; raw UTF-8 passes through.
        StatusCase{
            .line = R"({"att\u0061ched":true,"problem":"caf\u00e9 \ud83d\ude00 \"q\" \\ \n"})",
            .status = with([](auto& s) { s.problem = "caf\u00e9 \U0001F600 \"q\" \\ \n"; })},
        StatusCase{.line = "{\"attached\":true,\"fw\":\"Caf\xC3\xA9 \xE2\x80\xA6\"}",
                   .status = with([](auto& s) { s.fw = "Caf\u00e9 \u2026"; })},
        StatusCase{.line = std::string(R"({"attached":true,"board":"a\u0000b"})"),
                   .status = with([](auto& s) { s.board = std::string("a\0b", 3); })},
        // Any number and any \u escape the grammar allows: skipped where skipped, a lone
        // surrogate kept as U+FFFD.
        StatusCase{.line = R"({"attached":false,"battery":1e400})", .status = DialStatus{}},
        StatusCase{.line = R"({"attached":false,"notify":[1e400]})", .status = DialStatus{}},
        StatusCase{.line = R"({"attached":true,"notify":-1e400,"x":{"\udc00":"\ud800"}})",
                   .status = attached()},
        StatusCase{.line = R"({"attached":false,"fw":"\ud800","problem":"\udc00\ud800!"})",
                   .status = [] {
                     DialStatus s;
                     s.fw = "\uFFFD";
                     s.problem = "\uFFFD\uFFFD!";
                     return s;
                   }()}));

class NotAStatus : public ::testing::TestWithParam<std::string> {};

TEST_P(NotAStatus, IsRejected) { EXPECT_FALSE(read_status(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(
    Lines, NotAStatus,
    ::testing::Values(
        // Not one object.
        "", "   ", "null", "true", "1", R"("attached")", "[]", R"([{"attached":true}])",
        // "attached" missing or not a boolean.
        "{}", R"({"fw":"1"})", R"({"attached":null})", R"({"attached":"true"})",
        R"({"attached":1})", R"({"attached":{}})",
        // Known keys with the wrong type.
        R"({"attached":true,"fw":1})", R"({"attached":true,"problem":false})",
        R"({"attached":true,"updating":{}})", R"({"attached":true,"hw":["x"]})",
        R"({"attached":true,"muted":"yes"})", R"({"attached":true,"muted":0})",
        R"({"attached":true,"muted":[]})",
        // A repeated one of the eight keys, whatever the values.
        R"({"attached":true,"attached":true})", R"({"attached":true,"fw":null,"fw":null})",
        R"({"attached":true,"notify":"you","notify":"you"})",
        R"({"attached":true,"muted":true,"x":1,"muted":true})",
        // Trailing text.
        R"({"attached":true}x)", R"({"attached":true}{})", R"({"attached":true} 1)",
        R"({"attached":true},)", std::string("{\"attached\":true}\0", 18),
        std::string("{\"attached\":true}\0garbage", 25), std::string("\0{\"attached\":true}", 18),
        "{\"attached\":true}\f", "{\"attached\":true}\v",
        // Not JSON whitespace, not JSON.
        "\xEF\xBB\xBF{\"attached\":true}", "\f{\"attached\":true}", R"({"attached":true,})",
        R"({"attached":true /* c */})", R"({'attached':true})", R"({attached:true})",
        R"({"attached":True})", R"({"attached":true,"x":NaN})", R"({"attached":true,"x":01})",
        "{\"attached\":true,\"x\":\"a\tb\"}", R"({"attached":true)",
        R"({"attached":true,"x":[1,2})",
        // Invalid UTF-8 and lone surrogates, in known and unknown values and in keys.
        "{\"attached\":true,\"fw\":\"\xFF\"}", "{\"attached\":true,\"x\":\"\xC0\xAF\"}",
        "{\"attached\":true,\"\xED\xA0\x80\":1}", "{\"attached\":true,\"x\":\"\xE2\x80\"}",
        // A number beyond the double range where a value is read.
        R"({"attached":1e400})", R"({"attached":true,"muted":1e400})",
        R"({"attached":true,"fw":-1e400})"));

TEST(StatusReader, SurvivesDeepNesting) {
  constexpr std::size_t depth = 1'000'000;
  const std::string closed =
      R"({"attached":true,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(read_status(closed), attached());

  const std::string open = R"({"attached":true,"x":)" + std::string(depth, '[');
  EXPECT_FALSE(read_status(open));
  EXPECT_FALSE(read_status(std::string(depth, '{')));
  EXPECT_FALSE(read_status(std::string(depth, '[')));
}

TEST(StatusReader, ReadsHugeLines) {
  const std::string problem(8 << 20, 'p');
  EXPECT_EQ(read_status(R"({"attached":true,"problem":")" + problem + "\"}"),
            with([&](auto& s) { s.problem = problem; }));

  std::string invalid = R"({"attached":true,"problem":")" + problem;
  invalid += "\xFF\"}";
  EXPECT_FALSE(read_status(invalid));
}

}  // namespace
}  // namespace velmora
