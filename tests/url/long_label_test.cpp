// Host labels longer than ICU's Punycode encoder takes (1,000 code points): the Standard sets no
// length limit when not strict, so they get their Punycode form. Expected values as Node's URL
// parser gives them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

std::string times(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

std::string a(std::size_t n) { return std::string(n, 'a'); }

TEST(LongLabel, NonAsciiLabelsOfAnyLengthGetTheirPunycodeForm) {
  const std::string e = "\xC3\xA9";  // é
  struct Case {
    std::string host;
    std::string expected;  // the serialised host, or "failure"
  };
  const std::vector<Case> cases = {
      // ICU's own limit
      {.host = times(e, 1000) + ".com", .expected = "xn--9c" + a(1000) + ".com"},
      {.host = times(e, 1001), .expected = "xn--9c" + a(1001)},
      {.host = times(e, 1200) + ".com", .expected = "xn--9c" + a(1200) + ".com"},
      {.host = a(3000) + e + ".com", .expected = "xn--" + a(3000) + "-zx3x.com"},
      // É mapped
      {.host = times("\xC3\x89", 1100) + ".EXAMPLE", .expected = "xn--9c" + a(1100) + ".example"},
      {.host = times("\xC3\x9F", 1001), .expected = "xn--zc" + a(1001)},  // ß kept: nontransitional
      {.host = times("\xF0\x9F\x98\x80", 1001) + ".x", .expected = "xn--e28h" + a(1000) + ".x"},
      {.host = times(e, 1001) + "." + times("\xC3\xBC", 1500) + ".org",
       .expected = "xn--9c" + a(1001) + ".xn--td" + a(1500) + ".org"},
      // composed by NFC
      {.host = times(e, 1001) + "\xCC\x80x", .expected = "xn--x-9f" + a(1001) + "91774c"},
      // ideographic dot
      {.host = times(e, 1001) + "\xE3\x80\x82"
                                "com",
       .expected = "xn--9c" + a(1001) + ".com"},
      // Still refused as ICU refuses them, whatever their length.
      // right-to-left mixed with Latin
      {.host = times("\xD7\x90"
                     "b",
                     600) +
               ".com",
       .expected = "failure"},
      {.host = "\xCC\x80" + times(e, 1001), .expected = "failure"},      // leading combining mark
      {.host = times(e, 1001) + "\xE2\x80\x8D", .expected = "failure"},  // joiner out of context
      {.host = times("\xEF\xBF\xBD", 1001), .expected = "failure"},      // U+FFFD
  };
  for (const auto& c : cases) {
    const auto url = velmora::url::parse("https://" + c.host + "/");
    const std::string got = url ? url->href() : "failure";
    const std::string expected =
        c.expected == "failure" ? c.expected : "https://" + c.expected + "/";
    EXPECT_EQ(got, expected) << c.host.substr(0, 40);
  }
}

}  // namespace
