// The strict JSON reader: one JSON text and nothing after it, repeated keys reported per
// object, and nesting however deep without recursion.

#include "kit/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// Keeps what a reader sees of each value: strings as decoded, numbers by kind and value.
struct Values final : Events {
  std::vector<std::string> seen;
  bool key(std::size_t, std::string& name, bool again) override {
    seen.push_back((again ? "again " : "key ") + name);
    return true;
  }
  bool scalar(std::size_t, const Scalar& value) override {
    if (value.kind == Scalar::Kind::String) seen.push_back(*value.string);
    if (value.kind == Scalar::Kind::Unsigned)
      seen.push_back(std::to_string(value.unsigned_integer));
    if (value.kind == Scalar::Kind::Float) {
      seen.push_back(std::isinf(value.floating) ? (value.floating < 0 ? "-inf" : "inf")
                                                : "float " + std::to_string(value.floating));
    }
    return true;
  }
  bool open(std::size_t, bool) override { return true; }
};

// What RFC 8259 allows and the library's parser refuses on its own: numbers beyond a double and
// lone surrogate escapes. Readers see infinity and U+FFFD; what is no JSON stays refused.
TEST(StrictJson, ReadsWhatTheGrammarAllows) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string digits400 = "1" + std::string(399, '0');
  struct Case {
    std::string text;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {R"([1e400,-1E+400,2,1e-400,1.5e308])",
       {"inf", "-inf", "2", "float 0.000000", "float " + std::to_string(1.5e308)}},
      {"[" + digits400 + ",-" + digits400 + "." + digits400 + "]", {"inf", "-inf"}},
      {R"(["\ud800","\udfff","a\uDBFFb","\ud800\ud800\udc00","\ud83d\ude00","\\ud800"])",
       {fffd, fffd, "a" + fffd + "b", fffd + "\U00010000", "\U0001F600", "\\ud800"}},
      {R"({"\ud800x":1e400,"k":"\u0022\ud800"})",
       {"key " + fffd + "x", "inf", "key k", "\"" + fffd}},
      // Keys are the same when their code units are, lone surrogates included.
      {R"({"\ud800":1,"\ud801":1,"\ufffd":1,"\uD800":1})",
       {"key " + fffd, "1", "key " + fffd, "1", "key " + fffd, "1", "again " + fffd, "1"}},
  };
  for (const auto& c : cases) {
    Values values;
    EXPECT_TRUE(read(c.text, values)) << c.text;
    EXPECT_EQ(values.seen, c.seen) << c.text;
  }
  // Still no JSON: a run that is no number, text after the value, a raw surrogate, a cut escape.
  for (const std::string text : {"01e400", "1e400x", "1e400.5", "-1e400 1", "[1e400e1]", "--1e400",
                                 "\"\xED\xA0\x80\"", R"("\ud80)", "\"\\ud800"}) {
    Values values;
    EXPECT_FALSE(read(text, values)) << text;
    EXPECT_FALSE(parse(text)) << text;
  }
  // A key twice, however its value or its escapes look.
  EXPECT_FALSE(parse(R"({"a":1e400,"a":1})"));
  EXPECT_FALSE(parse(R"({"\ud800":1,"\uD800":2})"));
  EXPECT_TRUE(parse(R"({"\ud800":1,"\udbff":2,"\ufffd":3})"));
}

TEST(StrictJson, ParsesHugeNumbersAsInfinity) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  const auto value = parse(R"({"a":1e400,"b":[2,"1e400",-1e999,{"c":1e-999}],"d":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"].get<double>(), infinity);
  EXPECT_EQ((*value)["b"][0], 2);
  EXPECT_EQ((*value)["b"][1], "1e400");
  EXPECT_EQ((*value)["b"][2].get<double>(), -infinity);
  EXPECT_EQ((*value)["b"][3]["c"].get<double>(), 0.0);
  EXPECT_EQ((*value)["d"], 3);
  EXPECT_FALSE((*value)["a"].is_number_integer());
  const auto text = parse(R"(["\ud800",{"\udc00":"\ud83d"}])");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, nlohmann::json::parse("[\"\uFFFD\",{\"\uFFFD\":\"\uFFFD\"}]"));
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
      "null",          "true",
      "-1.5e3",        R"("x")",
      R"("a\nb")",     R"({"a":[1,{"b":"}"}]})",
      "{ \"a\" : 1 }", R"({"fw":"\ud800","n":[1e400]})",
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
