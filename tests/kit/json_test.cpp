// The strict JSON reader: one JSON text and nothing after it, repeated keys reported per
// object, and nesting however deep without recursion.

#include "kit/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::kit::json {
namespace {

// Accepts everything and remembers the repeated keys and the deepest level.
struct Record final : Events {
  std::vector<std::string> repeated;
  std::size_t deepest = 0;
  bool key(std::size_t, std::string& name, bool again) override {
    if (again) repeated.push_back(name);
    return true;
  }
  bool scalar(std::size_t, const Scalar&) override { return true; }
  bool open(std::size_t depth, bool) override {
    deepest = std::max(deepest, depth + 1);
    return true;
  }
};

using namespace std::string_literals;

TEST(StrictJson, OneTextAndNothingElse) {
  struct Case {
    std::string text;
    bool as_object;  // read with Top::object
    bool as_any;     // read with Top::any
  };
  const std::vector<Case> cases = {
      {.text = R"({"a":[1,{"b":null}]})", .as_object = true, .as_any = true},
      {.text = " {} \n", .as_object = true, .as_any = true},
      {.text = "[1]", .as_object = false, .as_any = true},
      {.text = R"("s")", .as_object = false, .as_any = true},
      {.text = "", .as_object = false, .as_any = false},
      {.text = "{} x", .as_object = false, .as_any = false},  // trailing text
      {.text = "{}{}", .as_object = false, .as_any = false},
      {.text = "\xEF\xBB\xBF{}", .as_object = false, .as_any = false},  // byte order mark
      // NUL: the parser would stop there
      {.text = "{}\0x"s, .as_object = false, .as_any = false},
      {.text = "{\"a\":\"\0\"}"s, .as_object = false, .as_any = false},
      {.text = R"({"a":1,})", .as_object = false, .as_any = false},
      {.text = "{} // c", .as_object = false, .as_any = false},  // no comments
  };
  for (const auto& c : cases) {
    Record object;
    Record any;
    EXPECT_EQ(read(c.text, object, Top::object), c.as_object) << ::testing::PrintToString(c.text);
    EXPECT_EQ(read(c.text, any), c.as_any) << ::testing::PrintToString(c.text);
  }
}

TEST(StrictJson, RepeatedKeysPerObject) {
  Record record;
  ASSERT_TRUE(read(R"({"a":1,"b":{"a":2,"c":3,"c":4},"d":{"c":5},"a":6})", record));
  EXPECT_EQ(record.repeated, (std::vector<std::string>{"c", "a"}));

  EXPECT_FALSE(parse(R"({"a":1,"a":1})"));
  EXPECT_FALSE(parse(R"([{"x":{"a":1,"a":2}}])"));
  const auto value = parse(R"({"a":{"k":1},"b":{"k":2}})");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["b"]["k"], 2);
  EXPECT_FALSE(parse("\xEF\xBB\xBF{}"));
}

TEST(StrictJson, DeepNestingCostsNoStack) {
  const std::size_t depth = 200000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  Record record;
  EXPECT_TRUE(read(text, record));
  EXPECT_EQ(record.deepest, depth);
  Record unclosed;
  EXPECT_FALSE(read(std::string(depth, '['), unclosed));
}

}  // namespace
}  // namespace velmora::kit::json

namespace velmora::kit {
namespace {

using namespace std::string_literals;

// A JSON value passed on as text: only ever one value, and never a line feed that would split
// the line it travels on.
TEST(JsonText, OneValueOnOneLine) {
  const std::vector<std::string> values = {
      "null", "true", "-1.5e3", R"("x")", R"("a\nb")", R"({"a":[1,{"b":"}"}]})", "{ \"a\" : 1 }",
  };
  for (const auto& text : values) {
    const auto value = JsonText::of(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value->text(), text);
  }
  const std::vector<std::string> refused = {
      "",
      " ",
      "x",
      "{",
      "{}}",
      "1 2",
      "{}{}",
      "NaN",
      "'x'",
      "{a:1}",
      "[1,]",
      "{}\n",
      "\n{}",
      "{\n}",
      "\"a\nb\"",
      "\xEF\xBB\xBF{}",
      "{}\0"s,
      "{} // c",
      // What would not come back the same once cut out of a line, or not pass a strict reader.
      " 1",
      "1 ",
      "\t{}",
      R"({"a":1,"a":2})",
  };
  for (const auto& text : refused)
    EXPECT_FALSE(JsonText::of(text)) << ::testing::PrintToString(text);
  EXPECT_EQ(JsonText::null().text(), "null");
  EXPECT_EQ(JsonText::empty_object().text(), "{}");
}

}  // namespace
}  // namespace velmora::kit
