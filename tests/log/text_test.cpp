// Cleaning and redacting log text: printable, redact_with, the home pattern, giving up safely.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adversarial_lines.hpp"
#include "log/log_text.hpp"
#include "reference_redactor.hpp"

namespace velmora::log {
namespace {

// One input and the exact string expected back; each table below runs every case through the
// function under test.
struct Case {
  std::string in;
  std::string out;
};

// printable drops ANSI escape sequences, C0 and C1 controls and the line and paragraph separators,
// and keeps other non-ASCII text byte for byte. An escape sequence it cannot finish loses only its
// escape byte: "\x1b[31" becomes "[31".
TEST(Printable, RemovesEscapesAndControlCharacters) {
  const std::vector<Case> cases = {
      {.in = "", .out = ""},
      {.in = "\x1b[31mred\x1b[0m", .out = "red"},
      {.in = "a\tb", .out = "ab"},
      {.in = "one\r\ntwo\n", .out = "onetwo"},
      {.in = "\x1b[1;31;42mbold\x1b[?25h\x1b[ q.", .out = "bold."},
      {.in = "\x1bx", .out = "x"},  // a lone escape goes, what follows stays
      // unfinished sequence: only the escape goes
      {.in = "\x1b[31", .out = "[31"},
      {.in = "\x1b[31\xc3\xa9m", .out = "[31\xc3\xa9m"},  // a non-ASCII character ends the sequence
      {.in = std::string("a\0b", 3), .out = "ab"},
      {.in = "a\x7f"
             "b",
       .out = "ab"},
      {.in = "a\xc2\x85"
             "b",
       .out = "ab"},  // NEL, a C1 control
      {.in = "\xc2\x9b"
             "31m",
       .out = "31m"},                                 // the one-character CSI is only a control
      {.in = "\xc2\x9f\xc2\xa0", .out = "\xc2\xa0"},  // U+009F goes, U+00A0 stays
      // The line and paragraph separators break a line as a newline does.
      {.in = "a\xe2\x80\xa8"
             "b\xe2\x80\xa9"
             "c",
       .out = "abc"},
      {.in = "\xe2\x80\xa7\xe2\x80\xaa", .out = "\xe2\x80\xa7\xe2\x80\xaa"},  // U+2027, U+202A stay
      {.in = "Continue in your browser\xe2\x80\xa6", .out = "Continue in your browser\xe2\x80\xa6"},
      {.in = "R\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x9b",
       .out = "R\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x9b"},
  };
  // Streaming c.in into the failure message shows which case failed. It is printed raw, so control
  // bytes in it reach the terminal as they are.
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.in;
  }
}

// Bytes that are not well-formed UTF-8 become U+FFFD. A sequence cut short yields one replacement,
// while an overlong form, a surrogate or a code point above U+10FFFF yields one per byte: the four
// bytes \xf4\x90\x80\x80 give four. After a stray byte is replaced, the escape sequence that
// follows is still removed.
TEST(Printable, ReplacesBytesThatAreNotUtf8) {
  // The UTF-8 encoding of U+FFFD, from which the expected outputs are built.
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {.in = "a\xff"
             "b",
       .out = "a" + fffd + "b"},
      {.in = "\xe2\x80", .out = fffd},  // cut short: one replacement
      {.in = "\xe2\x80z", .out = fffd + "z"},
      {.in = "\xc0\xaf", .out = fffd + fffd},                        // overlong
      {.in = "\xed\xa0\x80", .out = fffd + fffd + fffd},             // a surrogate
      {.in = "\xf4\x90\x80\x80", .out = fffd + fffd + fffd + fffd},  // above U+10FFFF
      // stray continuation byte; the sequence goes
      {.in = "\x80\x1b[0m", .out = fffd},
      {.in = "\xc2", .out = fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.in;
  }
}

// Without a home pattern, redact_with masks bearer tokens and Authorization credentials, sk- keys,
// values after secret-like keys, URL queries and fragments, and e-mail addresses. A bare bearer
// token of 8 characters is masked and one of 7 stays. A quoted password of 8 is masked and one of
// 5 stays. Yet "Token: value1" is masked at 6. A full URL loses its query and fragment with no
// placeholder, while "/callback?...&token=" has no scheme and only the value is masked. Only the
// first word of "correct horse" goes, since the value ends at white space.
TEST(RedactWith, MasksSecretsQueriesAndMail) {
  const std::vector<Case> cases = {
      {.in = "", .out = ""},
      {.in = "Authorization: Bearer abcdefgh", .out = "Authorization: Bearer <redacted>"},
      {.in = "bearer   abc.def_ghi-jk tail", .out = "bearer   <redacted> tail"},
      {.in = "BEARER abcdefg", .out = "BEARER abcdefg"},  // 7 characters stay
      // but not in an Authorization header, where every value is a credential
      {.in = "Authorization: Bearer abc.def, next",
       .out = "Authorization: Bearer <redacted>, next"},
      {.in = "authorization:basic  YWxhZGRpbg==", .out = "authorization:basic  <redacted>"},
      {.in = "Authorization: Bearer ", .out = "Authorization: Bearer "},
      // Unicode white space
      {.in = "Bearer\xc2\xa0"
             "abcdefghij",
       .out = "Bearer\xc2\xa0<redacted>"},
      {.in = "key sk-abcdefgh123", .out = "key sk-<redacted>"},
      {.in = "sk-abc.defghijk", .out = "sk-abc.defghijk"},  // "." ends the key before 8 characters
      {.in = "ask-abcdefghij", .out = "ask-abcdefghij"},
      // no word boundary after a letter
      {.in = "\xc3\xa9sk-abcdefghij", .out = "\xc3\xa9sk-abcdefghij"},
      {.in = "SK-abcdefghij", .out = "SK-abcdefghij"},
      {.in = R"({"password":"hunter22","x":1})", .out = R"({"password":"<redacted>","x":1})"},
      {.in = R"({"password":"hunt5"})", .out = R"({"password":"hunt5"})"},
      {.in = "access_token=abcdefghij", .out = "access_token=<redacted>"},
      {.in = "clientSecret: abcdefgh", .out = "clientSecret: <redacted>"},
      {.in = "API-KEY=abcdefghij", .out = "API-KEY=<redacted>"},
      {.in = "x-api-key: abcdefghij", .out = "x-api-key: <redacted>"},
      {.in = "'api_key': 'abcdefgh', next", .out = "'api_key': '<redacted>', next"},
      {.in = "passphrase = correct horse", .out = "passphrase = <redacted> horse"},
      {.in = "tokens: 12345", .out = "tokens: 12345"},
      // the keyword inside a word
      {.in = "\xc3\xa9token=abcdefgh", .out = "\xc3\xa9token=<redacted>"},
      {.in = "/callback?state=1&token=abcdefghij", .out = "/callback?state=1&token=<redacted>"},
      {.in = "/cb?X-Amz-Signature=abc&a=b", .out = "/cb?X-Amz-Signature=<redacted>&a=b"},
      {.in = "/p?mykey=v x", .out = "/p?mykey=<redacted> x"},
      {.in = "https://example.com/a/b?q=1&r=2#frag rest", .out = "https://example.com/a/b rest"},
      {.in = "see https://example.com/path.", .out = "see https://example.com/path."},
      {.in = "<https://h.example/p#x>", .out = "<https://h.example/p>"},
      {.in = "git+ssh://host/repo#main", .out = "git+ssh://host/repo"},
      {.in = "mail jane.doe+tag@example.co.uk now", .out = "mail <email> now"},
      {.in = "a@b.c", .out = "a@b.c"},
      {.in = "Token: value1", .out = "Token: <redacted>"},
  };
  // nullptr means no home pattern, so in this table no path is shown as ~.
  for (const auto& c : cases) {
    EXPECT_EQ(redact_with(c.in, nullptr), c.out) << c.in;
  }
}

// The home name matches only where it is not continued by a letter, digit, "-", "_" or a single
// dot and letter. So janebackup, jane-old, jane_x, jane2 and jane.old keep their paths, while
// "jane.." still becomes "~..". The match is case-sensitive: /users/jane stays.
TEST(RedactWith, ShowsTheHomeDirectoryAsTilde) {
  const auto home = home_pattern_for("/Users/jane");
  // Stops the test here, because a null pattern would make every case below fail for the same
  // reason.
  ASSERT_NE(home, nullptr);
  const std::vector<Case> cases = {
      {.in = "/Users/jane/Library/Logs", .out = "~/Library/Logs"},
      {.in = "state: /Users/jane", .out = "state: ~"},
      {.in = "'/Users/jane' and \"/Users/jane\":x", .out = "'~' and \"~\":x"},
      {.in = "/Users/janebackup", .out = "/Users/janebackup"},
      {.in = "/Users/jane-old /Users/jane_x /Users/jane2",
       .out = "/Users/jane-old /Users/jane_x /Users/jane2"},
      {.in = "/Users/jane.old/x", .out = "/Users/jane.old/x"},
      {.in = "/Users/jane../x", .out = "~../x"},
      {.in = "/Users/jane..", .out = "~.."},
      {.in = "/users/jane/x", .out = "/users/jane/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_with(c.in, home.get()), c.out) << c.in;
  }
}

// The shown cases give null for an absent, empty, all-slash or non-UTF-8 value. Trailing slashes
// are dropped, so "/home/u//" still turns "/home/u/x" into "~/x".
TEST(HomePattern, IsBuiltOnlyFromAUsableValue) {
  EXPECT_EQ(home_pattern_for(std::nullopt), nullptr);
  EXPECT_EQ(home_pattern_for(""), nullptr);
  EXPECT_EQ(home_pattern_for("/"), nullptr);
  EXPECT_EQ(home_pattern_for("///"), nullptr);
  EXPECT_EQ(home_pattern_for("/home/\xff"), nullptr);

  const auto slashes = home_pattern_for("/home/u//");
  ASSERT_NE(slashes, nullptr);
  EXPECT_EQ(redact_with("/home/u/x", slashes.get()), "~/x");

  // Metacharacters match themselves only.
  const auto odd = home_pattern_for("/home/a.b+c(d)[e]$f\\g*");
  // Stops here if odd is null, since the checks below need a real pattern.
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(redact_with("/home/a.b+c(d)[e]$f\\g*/x", odd.get()), "~/x");
  EXPECT_EQ(redact_with("/home/aXb+c(d)[e]$f\\g*/x", odd.get()), "/home/aXb+c(d)[e]$f\\g*/x");
  // Read as a regex, "a.b+c" would accept "aXb" and "a.bbc". The literal match rejects both, so
  // those paths stay whole.
  EXPECT_EQ(redact_with("/home/a.bbc(d)[e]$f\\g*/x", odd.get()), "/home/a.bbc(d)[e]$f\\g*/x");

  // Non-ASCII in a valid UTF-8 home is accepted, unlike the \xff case above.
  const auto accented = home_pattern_for("/home/ren\xc3\xa9");
  ASSERT_NE(accented, nullptr);
  EXPECT_EQ(redact_with("/home/ren\xc3\xa9/x", accented.get()), "~/x");
}

TEST(RedactWith, ChecksTextThatIsNotUtf8AsItsReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {.in = "token=\xff"
             "abcdefgh",
       .out = "token=<redacted>"},
      {.in = "https://h.example/p?\xff"
             "q=1 x",
       .out = "https://h.example/p x"},
      {.in = "jane\xfe"
             "doe@example.com \xc0",
       .out = "jane" + fffd + "<email> " + fffd},
      // U+FFFD ends the name
      {.in = "jane\xfe@example.com", .out = "jane" + fffd + "@example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_with(c.in, nullptr), c.out) << c.in;
  }
}

// The patterns are built on first use, whichever thread comes first, and shared after.
TEST(RedactWith, ManyThreadsAtOnceFromTheFirstUse) {
  // The escapes make printable run first, so each iteration uses both functions. The expected line
  // shows the escapes gone, the password masked, the query cut and the address replaced.
  const std::string text =
      "\x1b[1mpassword=hunter2hunter2\x1b[0m https://h.example/p?q=1 jane@example.com";
  const std::string expected = "password=<redacted> https://h.example/p <email>";
  std::vector<std::thread> threads;
  // Atomic because four threads increment it at once.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference holds because every thread is joined before text, expected and wrong
    // go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // home_pattern() is called in every iteration of every thread, so the lazy construction is
        // reached concurrently.
        if (redact_with(printable(text), home_pattern()) != expected) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Any single wrong result in the 800 calls (4 threads by 200) fails the test.
  EXPECT_EQ(wrong.load(), 0);
}

// When the engine gives up, nothing after the point it reached may pass unredacted: the
// rest of the text becomes the placeholder.
TEST(RedactWith, GivesUpWithoutLettingSecretsThrough) {
  const auto home = home_pattern_for("/home/tester");
  // Each pair is a line and the text that must not appear in its output, covering the bearer,
  // password, query, e-mail and home patterns.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"velmora login --json: Authorization: Bearer abcdefghijklmnop", "abcdefghijklmnop"},
      {"sign-in: password=hunter2hunter2", "hunter2hunter2"},
      {"open: https://h.example/cb?code=XYZSECRET", "XYZSECRET"},
      {"state: jane@example.com", "jane@example.com"},
      {"install: /home/tester/.local/bin", "/home/tester"},
      {"Bearer abcdefghij then password=hunter2hunter2 at /home/tester", "hunter2hunter2"},
  };
  int gave_up = 0;
  for (const auto& [text, secret] : cases) {
    const std::string normal = redact_with(text, home.get());
    ASSERT_EQ(normal.find(secret), std::string::npos) << text;
    // unchecked is the placeholder for text past the give-up point. With no limit given it must
    // not appear at all.
    ASSERT_EQ(normal.find(unchecked), std::string::npos) << text;
    // Limits of 1 to 100 steps make the engine stop at different points of each line. Wherever it
    // stops, the secret must already be gone.
    for (const std::uint32_t limit : {1u, 2u, 3u, 5u, 10u, 100u}) {
      const std::string out = detail::redact_with_limit(text, home.get(), limit);
      EXPECT_EQ(out.find(secret), std::string::npos) << text << " limit " << limit;
      // An output that differs from the normal run means the engine gave up, and then its tail
      // must be the placeholder, never raw text.
      if (out != normal) {
        EXPECT_TRUE(out.ends_with(unchecked)) << text << " limit " << limit << ": " << out;
        ++gave_up;
      }
    }
    // Ten million steps is far beyond what these short lines need, so the result must equal the
    // normal one.
    EXPECT_EQ(detail::redact_with_limit(text, home.get(), 10'000'000), normal);
  }
  // More than 10 give-ups across the 36 runs (6 lines by 6 limits) show that the small limits
  // really reach the give-up path.
  EXPECT_GT(gave_up, 10);
}

using testing::ReferenceRedactor;

// The engine must match ReferenceRedactor, built for the home /home/u, on 30000 random texts of up
// to 39 pieces. Any text where the reference itself gives up stops the test instead of being
// skipped.
TEST(RedactWith, AgreesWithThePlainPatternsOnRandomText) {
  const auto home = home_pattern_for("/home/u");
  const ReferenceRedactor reference(R"(/home/u)");
  // Pieces chosen to meet at the edges of every pattern.
  const std::vector<std::string> pieces = {"a",
                                           "b",
                                           "k",
                                           "K",
                                           "s",
                                           "x",
                                           "0",
                                           "_",
                                           "-",
                                           ".",
                                           "?",
                                           "&",
                                           "=",
                                           ":",
                                           " ",
                                           "\t",
                                           "\"",
                                           "'",
                                           ",",
                                           "}",
                                           "#",
                                           "<",
                                           ">",
                                           "/",
                                           "@",
                                           "%",
                                           "+",
                                           "token",
                                           "key",
                                           "sig",
                                           "signature",
                                           "secret",
                                           "api",
                                           "API",
                                           "KEY",
                                           "api-key",
                                           "api_key",
                                           "apikey",
                                           "password",
                                           "bearer",
                                           "Bearer ",
                                           "sk-",
                                           "://",
                                           "http",
                                           "https://",
                                           "/home/u",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa6",
                                           "\xe2\x84\xaa",
                                           "\xc5\xbf",
                                           "\xc2\xa0",
                                           "mail",
                                           "com",
                                           "co",
                                           "sk-abcdefgh",
                                           "abcdefgh"};
  // A fixed seed yields the same 30000 texts on every run, so a failure reproduces.
  std::mt19937 random(20261215);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    // random() % 40 gives 0 to 39 pieces, so the empty text is among the inputs.
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      text += pieces[random() % pieces.size()];
    }
    const auto expected = reference.apply(text);
    // The reference offers no expectation for a text it gave up on, so the test stops before
    // comparing.
    ASSERT_TRUE(expected) << "the reference gave up on " << text;
    ASSERT_EQ(redact_with(text, home.get()), *expected) << text;
  }
}

// The test requires that every adversarial sample is redacted without hitting the step limit,
// since the placeholder for unchecked text may not appear.
TEST(RedactWith, AdversarialLinesAreCheckedInFull) {
  const auto home = home_pattern_for("/home/u");
  for (const auto& [name, line] : samples::adversarial_lines()) {
    const std::string out = redact_with(printable(line), home.get());
    EXPECT_EQ(out.find(unchecked), std::string::npos) << name;
  }
}

// A regression to backtracking at every position costs seconds per line; the bound is far
// above the expected millisecond so that a loaded machine or a sanitizer build does not trip
// it. The benchmark measures the real figures.
TEST(RedactWith, AdversarialLinesStayFast) {
  const auto home = home_pattern_for("/home/u");
  for (const auto& [name, line] : samples::adversarial_lines()) {
    // The best of three runs is kept, so one slow run caused by scheduling does not fail the test.
    auto best = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      const std::string out = redact_with(printable(line), home.get());
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(best, std::chrono::milliseconds(1000)) << name;
  }
}

}  // namespace
}  // namespace velmora::log
