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
      {times(e, 1000) + ".com", "xn--9c" + a(1000) + ".com"},  // ICU's own limit
      {times(e, 1001), "xn--9c" + a(1001)},
      {times(e, 1200) + ".com", "xn--9c" + a(1200) + ".com"},
      {a(3000) + e + ".com", "xn--" + a(3000) + "-zx3x.com"},
      {times("\xC3\x89", 1100) + ".EXAMPLE", "xn--9c" + a(1100) + ".example"},  // É mapped
      {times("\xC3\x9F", 1001), "xn--zc" + a(1001)},  // ß kept: nontransitional
      {times("\xF0\x9F\x98\x80", 1001) + ".x", "xn--e28h" + a(1000) + ".x"},
      {times(e, 1001) + "." + times("\xC3\xBC", 1500) + ".org",
       "xn--9c" + a(1001) + ".xn--td" + a(1500) + ".org"},
      {times(e, 1001) + "\xCC\x80x", "xn--x-9f" + a(1001) + "91774c"},  // composed by NFC
      {times(e, 1001) + "\xE3\x80\x82" "com", "xn--9c" + a(1001) + ".com"},  // ideographic dot
      // Still refused as ICU refuses them, whatever their length.
      {times("\xD7\x90" "b", 600) + ".com", "failure"},  // right-to-left mixed with Latin
      {"\xCC\x80" + times(e, 1001), "failure"},          // leading combining mark
      {times(e, 1001) + "\xE2\x80\x8D", "failure"},      // joiner out of context
      {times("\xEF\xBF\xBD", 1001), "failure"},          // U+FFFD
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
