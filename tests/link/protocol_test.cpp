// The window protocol's codec: every message survives the line, the JSON it does not read arrives
// as its writer wrote it, and a line that is not a complete, well-typed message is refused with
// its reason instead of being read with defaults.

#include "link/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit/cut.hpp"

namespace velmora::link::protocol {
namespace {

// These are the largest 32-bit X server time and 64-bit id, so the round trips check that the
// encoder writes both exactly at the top of their range.
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// Wraps text as raw JSON. Text that is not JSON fails the test here and falls back to null, so the
// caller still gets a value and the failure points at the bad input.
kit::JsonText raw(const std::string& text) {
  auto value = kit::JsonText::of(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(kit::JsonText::null());
}

// The raw JSON the message of a line carries, as the reader of its direction cuts it out ("" for
// a message without).
std::string raw_cut(std::string_view line) {
  // The to-window reader is tried first: an Event yields its payload and an Answer its value. An
  // Answer carrying an error, or any other to-window message, yields the empty string.
  if (const auto to_window = decode_to_window(line)) {
    if (const auto* event = std::get_if<Event>(&*to_window)) return event->payload.text();
    const auto* answer = std::get_if<Answer>(&*to_window);
    return answer != nullptr && answer->value ? answer->value->text() : "";
  }
  const auto to_app = decode_to_app(line);
  // A line neither reader takes returns the to-app refusal with a prefix, so a failed comparison
  // shows the reason instead of an empty string.
  if (!to_app) return "refused: " + to_app.error();
  const auto* command = std::get_if<Command>(&*to_app);
  return command != nullptr ? command->args.text() : "";
}

// Each message comes back from its one line as it was; the other direction's reader refuses it.
void expect_round_trips(const auto& messages, const auto& decode, const auto& decode_other) {
  // For each message, the encoded line must hold no line feed, since the channel splits on line
  // feeds. Decoding it must give back an equal message, and the other direction's reader must
  // refuse it, as each type belongs to one direction.
  for (const auto& message : messages) {
    const std::string line = encode(message);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const auto decoded = decode(line);
    ASSERT_TRUE(decoded) << line << ": " << decoded.error();
    EXPECT_EQ(*decoded, message) << line;
    EXPECT_FALSE(decode_other(line)) << line;
  }
}

TEST(Protocol, EveryMessageToTheWindowRoundTrips) {
  // Defaults sit next to extremes: a negative version, time 0 and u32_max, and id 0 and u64_max.
  // Names carry quotes, a line feed, a backslash and non-ASCII, which the encoder must escape onto
  // one line. An empty error string must stay an error and not turn into a value.
  const std::vector<ToWindow> messages = {
      Hello{},
      Hello{.version = 7, .skip_taskbar = true},
      Hello{.version = -1},
      Show{},
      Show{.time = 0U},
      Show{.time = u32_max},
      Hide{},
      Focus{},
      Focus{.time = 12345U},
      Event{.name = "view", .payload = raw(R"({"screen":"install","phase":"working","lines":[]})")},
      Event{.name = "", .payload = kit::JsonText::null()},
      Event{.name = "a \"quoted\"\nname\\ é", .payload = raw("[]")},
      Answer{.id = 0, .value = raw("null")},
      Answer{.id = u64_max, .value = raw(R"([1,{"a":"b"}])")},
      Answer{.id = 7, .value = std::unexpected(std::string("no such \"command\"\n"))},
      Answer{.id = 8, .value = std::unexpected(std::string())},
  };
  expect_round_trips(messages, decode_to_window, decode_to_app);
}

TEST(Protocol, EveryMessageToTheAppRoundTrips) {
  // Covers Ready at 0 and at the int maximum, Command with and without args, empty names, and a
  // Notice holding characters that need escaping, or no text at all.
  const std::vector<ToApp> messages = {
      Ready{},
      Ready{.version = 0},
      Ready{.version = std::numeric_limits<int>::max()},
      Command{.id = 1, .name = "view"},
      Command{
          .id = u64_max, .name = "a \"quoted\"\nname\\ é", .args = raw(R"({"action":"retry"})")},
      Command{.id = 0, .name = ""},
      Close{},
      Notice{.text = "the page's web process ended (it crashed): \"a\"\n\\ é"},
      Notice{},
  };
  expect_round_trips(messages, decode_to_app, decode_to_window);
}

// What the codec passes on without reading: cut out of the line exactly as it was spliced in,
// however its strings, nesting and numbers look, and the line around it is still plain JSON.
TEST(Protocol, RawValuesArriveByteForByteAsWritten) {
  // Each text is built to mislead a cutter that scans for keys or brackets. They include the
  // carriers' own key names inside the value, closing brackets inside strings, escaped quotes, a
  // string ending in a backslash, and numbers with a needless fraction or beyond 64 bits.
  const std::vector<std::string> texts = {
      R"({"payload":{"payload":1},"value":"}","args":{},"type":"hello","id":-1,"error":null})",
      R"({"name":"payload","nested":{"type":{"type":["]","}"]}}})",
      R"("a \"quoted\" word, a back\\slash, \\\" and a last \\")",
      R"("\"")",
      R"("\\")",
      R"("}")",
      R"("")",
      R"("\u00e9\ud83d\ude00\u0000\n\t\/")",
      "\"é 😀\"",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1.50",
      "-1.5e+300",
      "18446744073709551616",
      "[]",
      "{}",
      R"([1,"]",{"a":["}",{"b":"\\"}]},[[]],null,true,false])",
      // Numbers beyond a double and lone surrogates, which only the reader of the value judges.
      R"({"n":1e400,"s":"\ud800"})",
      "-1e400",
      R"(["\udc00x",-1E999])",
      // White space inside a value is the writer's and stays.
      "{ \"spaced\" : [ 1 ,\t2 ] , \"s\" : \" } \" }",
  };
  for (const auto& text : texts) {
    // Comparing parsed trees checks that the whole line is still valid JSON with the value under
    // its key. raw_cut then checks the bytes themselves, which a parsed comparison does not.
    const auto expected = kit::json::parse(text);
    ASSERT_TRUE(expected) << text;
    std::vector<std::pair<std::string, std::string>> carriers = {
        {"payload", encode(Event{.name = "view", .payload = raw(text)})},
        {"value", encode(Answer{.id = 3, .value = raw(text)})},
    };
    // Command args are refused unless they are an object, so other texts travel only as an event's
    // payload or an answer's value.
    if (expected->is_object()) {
      carriers.emplace_back("args", encode(Command{.id = 4, .name = "act", .args = raw(text)}));
    }
    for (const auto& [key, line] : carriers) {
      const auto json = kit::json::parse(line);
      ASSERT_TRUE(json) << line;
      EXPECT_EQ(json->at(key), *expected) << line;
      EXPECT_EQ(raw_cut(line), text) << line;
    }
  }
}

// Lines of another writer: keys in any order, white space between tokens, the raw member
// anywhere, and its neighbours holding look-alikes of it.
TEST(Protocol, RawValuesAreCutFromLinesOfAnyLayout) {
  struct Case {
    std::string line;
    std::string raw;
  };
  // Each line puts the raw member somewhere else: first, last, or between others. Some sit after a
  // neighbour whose name or string value looks like the key, or repeat their own key inside the
  // value. The cut must give the value exactly as spaced.
  const std::vector<Case> cases = {
      {R"({"payload":{"type":"hide"},"type":"event","name":"n"})", R"({"type":"hide"})"},
      {R"({ "type" : "event" , "name" : "n" , "payload" : [ 1 , "x" ] })", R"([ 1 , "x" ])"},
      {R"({"type":"event","payload":"{\"name\":1}","name":"n"})", R"("{\"name\":1}")"},
      {R"({"type":"event","name":"\"payload\":2","payload":3})", "3"},
      {R"({"type":"event","name":"payload","payload":null })", "null"},
      {R"({"x":{"payload":1},"type":"event","name":"n","payload":2})", "2"},
      {R"({"type":"answer","value":{"id":9},"id":3})", R"({"id":9})"},
      {R"({"type":"answer","id":3,"value":-2.50e1,"extra":{"value":0}})", "-2.50e1"},
      {R"({"args" : {"args":{"x":"}"}} ,"name":"args","id":1,"type":"command"})",
       R"({"args":{"x":"}"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_cut(c.line), c.raw) << c.line;
}

TEST(Protocol, OtherKeysAreIgnored) {
  // The nested "time" of -1 would be refused as a show time, so accepting this line shows that
  // unknown members are skipped whole rather than searched for known keys.
  const auto show = decode_to_window(R"({"type":"show","time":5,"later":{"time":-1}})");
  ASSERT_TRUE(show) << show.error();
  EXPECT_EQ(*show, ToWindow(Show{5U}));
  // Close takes no id, so an id of the wrong type is simply ignored.
  const auto close = decode_to_app(R"({"type":"close","id":"x"})");
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(*close, ToApp(Close{}));
  // Whatever number or escape the grammar allows; a lone surrogate in a text read is U+FFFD.
  const auto hide = decode_to_window(R"({"type":"hide","x":[1e400],"\ud800":"\udc00"})");
  ASSERT_TRUE(hide) << hide.error();
  EXPECT_EQ(*hide, ToWindow(Hide{}));
  const auto event = decode_to_window(R"({"type":"event","name":"v\ud800","payload":-1e400})");
  ASSERT_TRUE(event) << event.error();
  // The name is read as text, so its lone surrogate becomes U+FFFD, while the payload, passed on
  // raw, keeps -1e400 as written.
  EXPECT_EQ(*event, ToWindow(Event{.name = "v\uFFFD", .payload = raw("-1e400")}));
}

// Each refusal names what is wrong with the line.
std::string notice_line(const std::string& text) { return encode(ToApp{Notice{text}}); }

struct Refused {
  std::string line;
  std::string reason;  // a part of the reason given
};

// Each line must be refused, and the refusal must contain the expected fragment. A line read by
// mistake is shown by encoding what it was read as.
void expect_refused(const std::vector<Refused>& cases, const auto& decode) {
  for (const auto& c : cases) {
    const auto message = decode(c.line);
    ASSERT_FALSE(message) << c.line << " read as " << encode(*message);
    EXPECT_NE(message.error().find(c.reason), std::string::npos)
        << c.line << ": " << message.error();
  }
}

TEST(Protocol, LinesThatAreNoMessageToTheWindowAreRefused) {
  // Refused as JSON: empty, unclosed, trailing data, duplicate keys at any depth, and a leading
  // byte-order mark. Then come non-objects, a missing or non-string type, unknown or wrongly cased
  // types, and the to-app types. Each field must have its exact type. Version must be an integer
  // in 32-bit signed range, so 2.0 and 2147483648 (2^31) fail. Time must be an unsigned 32-bit
  // integer, so -1 and 4294967296 (2^32) fail. An answer needs exactly one of value or error, and
  // the error must be a string.
  const std::vector<Refused> cases = {
      {"", "JSON"},
      {"garbage", "JSON"},
      {R"({"type":"hide")", "JSON"},
      {R"({"type":"hide"} {})", "JSON"},
      {R"({"type":"hide","type":"hide"})", "JSON"},
      {R"({"type":"event","name":"n","payload":{"k":1,"k":2}})", "JSON"},
      {"\xEF\xBB\xBF{\"type\":\"hide\"}", "JSON"},
      {R"([{"type":"hide"}])", "object"},
      {R"("hide")", "object"},
      {"null", "object"},
      {"{}", "\"type\""},
      {R"({"type":null})", "\"type\""},
      {R"({"type":1})", "\"type\""},
      {R"({"type":"bogus"})", "bogus"},
      {R"({"type":"HIDE"})", "HIDE"},
      {R"({"type":"ready","version":2})", "ready"},
      {R"({"type":"command","id":1,"name":"n","args":{}})", "command"},
      {R"({"type":"close"})", "close"},
      {R"({"type":"notice","text":"t"})", "notice"},
      // hello
      {R"({"type":"hello","skipTaskbar":false})", "\"version\""},
      {R"({"type":"hello","version":"2","skipTaskbar":false})", "\"version\""},
      {R"({"type":"hello","version":2.0,"skipTaskbar":false})", "\"version\""},
      {R"({"type":"hello","version":2.5,"skipTaskbar":false})", "\"version\""},
      {R"({"type":"hello","version":null,"skipTaskbar":false})", "\"version\""},
      {R"({"type":"hello","version":2147483648,"skipTaskbar":false})", "\"version\""},
      {R"({"type":"hello","version":-2147483649,"skipTaskbar":false})", "\"version\""},
      {R"({"type":"hello","version":2})", "\"skipTaskbar\""},
      {R"({"type":"hello","version":2,"skipTaskbar":0})", "\"skipTaskbar\""},
      {R"({"type":"hello","version":2,"skipTaskbar":"false"})", "\"skipTaskbar\""},
      {R"({"type":"hello","version":2,"skipTaskbar":null})", "\"skipTaskbar\""},
      // show and focus: an X server time, 32 bits, when there is one
      {R"({"type":"show","time":-1})", "\"time\""},
      {R"({"type":"show","time":4294967296})", "\"time\""},
      {R"({"type":"show","time":1.5})", "\"time\""},
      {R"({"type":"show","time":"1"})", "\"time\""},
      {R"({"type":"show","time":null})", "\"time\""},
      {R"({"type":"show","time":1e400})", "\"time\""},
      {R"({"type":"focus","time":-1})", "\"time\""},
      {R"({"type":"focus","time":18446744073709551615})", "\"time\""},
      // event
      {R"({"type":"event","payload":null})", "\"name\""},
      {R"({"type":"event","name":1,"payload":null})", "\"name\""},
      {R"({"type":"event","name":null,"payload":null})", "\"name\""},
      {R"({"type":"event","name":"view"})", "\"payload\""},
      // answer
      {R"({"type":"answer","value":null})", "\"id\""},
      {R"({"type":"answer","id":-1,"value":null})", "\"id\""},
      {R"({"type":"answer","id":1.0,"value":null})", "\"id\""},
      {R"({"type":"answer","id":"1","value":null})", "\"id\""},
      {R"({"type":"answer","id":18446744073709551616,"value":null})", "\"id\""},
      {R"({"type":"answer","id":1e400,"value":null})", "\"id\""},
      {R"({"type":"answer","id":1})", "\"error\""},
      {R"({"type":"answer","id":1,"value":null,"error":"e"})", "\"error\""},
      {R"({"type":"answer","id":1,"error":1})", "\"error\""},
      {R"({"type":"answer","id":1,"error":null})", "\"error\""},
  };
  expect_refused(cases, decode_to_window);
}

TEST(Protocol, LinesThatAreNoMessageToTheAppAreRefused) {
  // Toward the app, a second line, duplicate keys and the to-window types are refused. Ready's
  // version must fit an int, so 9223372036854775807 fails. A command's id must be a non-negative
  // integer and its args an object; a notice's text must be a string. A notice of max_line_to_app
  // bytes encodes to max_line_to_app + 27, the 27 being its framing, and is refused by length
  // alone.
  const std::vector<Refused> cases = {
      {"", "JSON"},
      {"{\"type\":\"close\"}\n{}", "JSON"},
      {R"({"type":"ready","version":2,"version":2})", "JSON"},
      {"[]", "object"},
      {R"({"version":2})", "\"type\""},
      {R"({"type":"hello","version":2,"skipTaskbar":false})", "hello"},
      {R"({"type":"show"})", "show"},
      // ready
      {R"({"type":"ready"})", "\"version\""},
      {R"({"type":"ready","version":"2"})", "\"version\""},
      {R"({"type":"ready","version":2.0})", "\"version\""},
      {R"({"type":"ready","version":true})", "\"version\""},
      {R"({"type":"ready","version":9223372036854775807})", "\"version\""},
      {R"({"type":"ready","version":-1e400})", "\"version\""},
      // command
      {R"({"type":"command","name":"n","args":{}})", "\"id\""},
      {R"({"type":"command","id":-1,"name":"n","args":{}})", "\"id\""},
      {R"({"type":"command","id":0.5,"name":"n","args":{}})", "\"id\""},
      {R"({"type":"command","id":1,"args":{}})", "\"name\""},
      {R"({"type":"command","id":1,"name":{},"args":{}})", "\"name\""},
      {R"({"type":"command","id":1,"name":"n"})", "\"args\""},
      {R"({"type":"command","id":1,"name":"n","args":null})", "\"args\""},
      {R"({"type":"command","id":1,"name":"n","args":[]})", "\"args\""},
      {R"({"type":"command","id":1,"name":"n","args":"{}"})", "\"args\""},
      {R"({"type":"command","id":1,"name":"n","args":1})", "\"args\""},
      // notice
      {R"({"type":"notice"})", "\"text\""},
      {R"({"type":"notice","text":null})", "\"text\""},
      {R"({"type":"notice","text":["t"]})", "\"text\""},
      // beyond the bound, whatever it holds: not read at all
      {notice_line(std::string(max_line_to_app, 'n')),
       "a message of " + std::to_string(max_line_to_app + 27) + " bytes (more than 65536)"},
      {std::string(max_line_to_app + 1, ' '), "(more than 65536)"},
  };
  expect_refused(cases, decode_to_app);
}

TEST(Protocol, ANoticeIsCutToItsBoundAndReadsBackAsCut) {
  // Repeats "word " until the text is at least three times max_notice, well past the bound.
  const std::string words = [] {
    std::string text;
    while (text.size() < 3 * max_notice) text += "word ";
    return text;
  }();
  struct Row {
    const char* name;
    std::string text;
    std::string read;  // as the app reads it
  };
  // At the bound a notice is kept whole; beyond it the text is cut by kit::cut_text to max_notice
  // - 64. In the last row the secret straddles that cut. The 19 bytes of "token=abcdefghijkl " and
  // the 100 x after it, 119 in all, are replaced by kit::left_out_words(119).
  const Row rows[] = {
      {"a short notice", "the page's web process ended", "the page's web process ended"},
      {"one at the bound", std::string(max_notice, 'b'), std::string(max_notice, 'b')},
      {"a longer one", words, kit::cut_text(words, max_notice - 64)},
      {"a secret at the cut is left out whole",
       std::string(max_notice - 70, ' ') + "token=abcdefghijkl " + std::string(100, 'x'),
       std::string(max_notice - 70, ' ') + kit::left_out_words(119)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = decode_to_app(notice_line(row.text));
    ASSERT_TRUE(read) << read.error();
    const auto* notice = std::get_if<Notice>(&*read);
    ASSERT_NE(notice, nullptr);
    // Whatever the cut, the text read stays within max_notice. The cut notice, re-encoded, reads
    // back unchanged, so cutting a notice already cut changes nothing more.
    EXPECT_EQ(notice->text, row.read);
    EXPECT_LE(notice->text.size(), max_notice);
    EXPECT_EQ(decode_to_app(encode(ToApp{*notice})), ToApp{*notice});
  }
}

TEST(Protocol, EightNearlyFullLinesToTheAppAreRefusedAtOnce) {
  // Read, one of them held the app's main thread for more than half a second.
  const std::string line =
      R"({"type":"notice","text":")" + std::string((8 << 20) - 100, 'n') + R"("})";
  // Each line holds nearly 8 MiB of text. All eight refusals together must take under 0.1 s, so
  // none of them may be slowed by reading the whole line.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(decode_to_app(line));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 0.1);
}

// What the page posts: {cmd, args}, args an object when given.
TEST(Protocol, PageCommands) {
  struct Case {
    std::string message;
    bool read;
    std::string name;
    std::string args;  // as it stood in the message
  };
  // args may be left out and then reads as "{}". When given, it must be an object and is kept byte
  // for byte, spacing, escapes and 1e400 included; unknown members are ignored. Refused are a
  // missing, non-string or repeated cmd, a message that is not an object or not JSON, and args
  // holding a raw line feed.
  const std::vector<Case> cases = {
      {R"({"cmd":"view"})", true, "view", "{}"},
      {R"({"cmd":"view","args":{}})", true, "view", "{}"},
      {R"({"cmd":"act","args":{"action":"retry"}})", true, "act", R"({"action":"retry"})"},
      {R"({ "args" : { "cmd" : "b", "x" : [ "}" ] } , "cmd" : "a" })", true, "a",
       R"({ "cmd" : "b", "x" : [ "}" ] })"},
      {R"({"cmd":"","args":{"s":"\"\\\u00e9"}})", true, "", R"({"s":"\"\\\u00e9"})"},
      {R"({"cmd":"act","x":1e400,"args":{"action":"retry","n":[1e400,"\ud800"]}})", true, "act",
       R"({"action":"retry","n":[1e400,"\ud800"]})"},
      {R"({"cmd":"view","args":[]})", false, "", ""},
      {R"({"cmd":"view","args":null})", false, "", ""},
      {R"({"cmd":"view","args":"{}"})", false, "", ""},
      {R"({"cmd":"view","args":0})", false, "", ""},
      {R"({"args":{}})", false, "", ""},
      {R"({"cmd":1})", false, "", ""},
      {R"({"cmd":null})", false, "", ""},
      {R"({"cmd":["view"]})", false, "", ""},
      {R"({"cmd":"a","cmd":"b"})", false, "", ""},
      {R"(["view"])", false, "", ""},
      {R"("view")", false, "", ""},
      {"", false, "", ""},
      {"{cmd:view}", false, "", ""},
      // Args that would break the line they travel on.
      {"{\"cmd\":\"act\",\"args\":{\n\"action\":\"retry\"}}", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto command = read_page_command(c.message);
    // Every refusal must carry a reason. An accepted command is checked for its name and for its
    // args exactly as they stood.
    ASSERT_EQ(command.has_value(), c.read) << c.message;
    if (!command) {
      EXPECT_FALSE(command.error().empty()) << c.message;
      continue;
    }
    EXPECT_EQ(command->name, c.name) << c.message;
    EXPECT_EQ(command->args.text(), c.args) << c.message;
  }
}

}  // namespace
}  // namespace velmora::link::protocol
