// The report lines of "login --json": exact validity rules, and the cut of shown texts.

#include <gtest/gtest.h>

#include "kit/text.hpp"
#include "workflows/account.hpp"

namespace velmora::workflows::account {
namespace {

using R = Line::Result;

struct Valid {
  const char* text;
  Line line;
};

TEST(SignInLine, ReadsEachVariant) {
  const Valid cases[] = {
      {.text = R"({"type":"authorize_url","url":"https://a.example/x"})",
       .line = {Line::AuthorizeUrl{"https://a.example/x"}}},
      {.text = R"({"url":"https://a.example/x","type":"authorize_url"})",
       .line = {Line::AuthorizeUrl{"https://a.example/x"}}},
      {.text = R"({"type":"waiting","message":""})", .line = {Line::Waiting{""}}},
      {.text = R"(  {"type" : "waiting", "message":"Approve it…"}	 )",
       .line = {Line::Waiting{"Approve it…"}}},
      {.text = R"({"type":"result","status":"success"})",
       .line = {R{"success", std::nullopt, std::nullopt}}},
      {.text = R"({"type":"result","status":"error","code":null,"message":null})",
       .line = {R{"error", std::nullopt, std::nullopt}}},
      {.text = R"({"type":"result","status":"error","code":"denied","message":"No."})",
       .line = {R{"error", "denied", "No."}}},
      // Keys of other variants and unknown keys are ignored, whatever they hold.
      {.text = R"({"type":"authorize_url","url":"u","message":7,"status":[1],"code":{}})",
       .line = {Line::AuthorizeUrl{"u"}}},
      {.text = R"({"type":"waiting","message":"m","url":5,"extra":{"a":[1,{"b":1,"b":2}]}})",
       .line = {Line::Waiting{"m"}}},
      // Any number or escape the grammar allows; a lone surrogate in a kept text is U+FFFD.
      {.text =
           R"({"type":"waiting","message":"Ann\ud800's dial","code":1e400,"\udc00":[-1e400],"\ud800":0})",
       .line = {Line::Waiting{"Ann\uFFFD's dial"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto line = read_line(c.text);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line);
  }
}

TEST(SignInLine, RefusesEveryBrokenRule) {
  const char* const cases[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      "null",
      R"({"url":"https://a"})",                                 // no type
      R"({"type":1,"url":"https://a"})",                        // type not a string
      R"({"type":"Authorize_url","url":"https://a"})",          // case-sensitive
      R"({"type":"done","status":"success"})",                  // unknown type
      R"({"type":"waiting","message":"a","message":"b"})",      // repeated key
      R"({"type":"waiting","type":"waiting","message":"a"})",   // repeated tag
      R"({"type":"waiting","message":"a","x":1,"x":1})",        // repeated unknown key
      R"({"type":"authorize_url","url":5})",                    // url of another type
      R"({"type":"authorize_url"})",                            // url missing
      R"({"type":"waiting","message":null})",                   // message required
      R"({"type":"result"})",                                   // status missing
      R"({"type":"result","status":true})",                     // status of another type
      R"({"type":"result","status":"error","code":401})",       // code a number
      R"({"type":"result","status":"error","code":1e400})",     // a huge one
      R"({"type":"result","status":"error","message":["x"]})",  // message an array
      R"({"type":"waiting","message":"m"} trailing)",           // text after the object
      R"({"type":"waiting","message":"m"}{"type":"waiting","message":"m"})",
      "\xEF\xBB\xBF{\"type\":\"waiting\",\"message\":\"m\"}",  // byte order mark
  };
  for (const auto* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_line(text).has_value());
  }
  const std::string with_nul = std::string(R"({"type":"waiting","message":"m"})") + '\0' + "x";
  EXPECT_FALSE(read_line(with_nul).has_value());
}

TEST(SignInLine, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(kit::first_chars("abc", 2), "ab");
  EXPECT_EQ(kit::first_chars("abc", 5), "abc");
  EXPECT_EQ(kit::first_chars("abc", 0), "");
  std::string mixed;
  for (int i = 0; i < 50; ++i) mixed += "aé€😀x";  // 1, 2, 3, 4 and 1 bytes: 250 characters
  const std::string cut = kit::first_chars(mixed, 200);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "aé€😀x";
  EXPECT_EQ(cut, expected);
}

}  // namespace
}  // namespace velmora::workflows::account
