// What the web-platform-tests data leaves out: input that is not valid UTF-8, domain-to-ASCII
// through UTS #46, file URLs, port and IPv6 limits, very long input, and the url-parse tool.

#include "url/url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.hpp"

namespace {

using velmora::url::parse;

struct Case {
  std::string input;
  std::string href;  // "failure" when the input must not parse
};

template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string href_or_failure(std::string_view input, std::string_view base = {}) {
  const auto url = base.empty() ? parse(input) : parse(input, base);
  return url ? url->href() : "failure";
}

void expect_all(const std::vector<Case>& cases, std::string_view base = {}) {
  for (const auto& c : cases)
    EXPECT_EQ(href_or_failure(c.input, base), c.href) << "input: " << c.input;
}

TEST(Url, SignInUrlIsNormalisedAndKeepsItsParts) {
  const auto url = parse("HTTPS://Auth.Example.COM:443?client_id=a%20b&scope=x y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->hostname(), "auth.example.com");
  EXPECT_EQ(url->pathname(), "/");
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->href(), "https://auth.example.com/?client_id=a%20b&scope=x%20y#frag");

  const auto with_port = parse("https://u:p@h.example:8443/a/./b/../c?q#f");
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->host_and_port(), "h.example:8443");
  EXPECT_EQ(with_port->hostname(), "h.example");
  EXPECT_EQ(with_port->pathname(), "/a/c");
  EXPECT_EQ(with_port->href(), "https://u:p@h.example:8443/a/c?q#f");
}

TEST(Url, IllFormedUtf8ReadsAsReplacementCharacters) {
  expect_all({
      {"https://h/\xC3(", "https://h/%EF%BF%BD("},
      {"https://h/\xF0\x9F\x98", "https://h/%EF%BF%BD"},                    // cut short at the end
      {"https://h/\xF0\x9F\x98z", "https://h/%EF%BF%BDz"},                  // one maximal subpart
      {"https://h/\xE0\x80\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // overlong
      {"https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
      {"https://h/\xC0\xAF", "https://h/%EF%BF%BD%EF%BF%BD"},
      {"https://h/?\xFF#\xFE", "https://h/?%EF%BF%BD#%EF%BF%BD"},
      {"https://\xFF@h/", "https://%EF%BF%BD@h/"},
      {"sc:\xF4\x90\x80\x80", "sc:%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // above U+10FFFF
      // Tabs go after decoding: they do not join the halves of a sequence.
      {"https://h/\xC3\t\xA9", "https://h/%EF%BF%BD%EF%BF%BD"},
      {"https://h/\xC3\xA9", "https://h/%C3%A9"},
      {"https://\xC3.example/", "failure"},  // U+FFFD is not allowed in a domain
  });
}

TEST(Url, DomainsGoThroughUts46) {
  expect_all({
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C"
       "CHER.example/",
       "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},  // decoded first
      {"https://XN--BCHER-KVA.Example/", "https://xn--bcher-kva.example/"},
      {"https://%C3%28.example/", "failure"},  // decodes to ill-formed UTF-8
      // Non-transitional: final sigma and sharp s are kept.
      {"https://\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.com/", "https://xn--nxasmm1c.com/"},
      // No hyphen or DNS length rules, with or without non-ASCII in the domain.
      {"https://-x-.ab--cd.example/", "https://-x-.ab--cd.example/"},
      {"https://-b\xC3\xBC-.example/", "https://xn---b--ioa.example/"},
      {"https://ab--\xC3\xBC.example/", "https://xn--ab---3ra.example/"},
      {"https://" + std::string(70, 'a') + ".\xC3\xBC/",
       "https://" + std::string(70, 'a') + ".xn--tda/"},
      {"https://a..b\xC3\xBC./", "https://a..xn--b-eha./"},
      // CheckJoiners and CheckBidi.
      {"https://a\xE2\x80\x8D"
       "b.example/",
       "failure"},
      {"https://\xD7\x90\xD7\x91.example/", "https://xn--4dbc.example/"},
      {"https://\xD7\x90"
       "a.example/",
       "failure"},
      {"https://b\xD7\x90.example/", "failure"},  // a left-to-right label holding R
      // Mapping that removes everything, or yields a forbidden code point.
      {"https://\xC2\xAD/", "failure"},
      {"https://a\xE2\x84\x80"
       "b.example/",
       "failure"},  // U+2100 maps to "a/c"
      {"https://xn--a.example/", "failure"},
      // The host of a non-special URL is opaque: no IDNA at all.
      {"sc://B\xC3\xBC"
       "cher/",
       "sc://B%C3%BCcher/"},
  });
}

TEST(Url, DomainToAsciiOnItsOwn) {
  EXPECT_EQ(velmora::url::domain_to_ascii("ExAmPle.COM"), "example.com");
  EXPECT_EQ(velmora::url::domain_to_ascii("\xE2\x98\x83.net"), "xn--n3h.net");
  EXPECT_EQ(velmora::url::domain_to_ascii(""), std::nullopt);
  EXPECT_EQ(velmora::url::domain_to_ascii("a%b"), std::nullopt);
  EXPECT_EQ(velmora::url::domain_to_ascii("a b"), std::nullopt);
}

TEST(Url, PortsAndAddressLimits) {
  expect_all({
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:65536/", "failure"},
      {"http://h:000000000000000000080/", "http://h/"},
      {"https://h:80/", "https://h:80/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"sc://h:0/", "sc://h:0/"},
      {"http://h:/", "http://h/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},     // the first of equal runs
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},  // a single zero stays
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "failure"},
      {"http://[1::2::3]/", "failure"},
      {"http://[::1.2.3]/", "failure"},
      {"http://[::1.2.3.04]/", "failure"},
      {"http://[::1.2.3.256]/", "failure"},
      {"http://[12345::]/", "failure"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "failure"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://1.2.3.0x/", "http://1.2.3.0/"},
      {"http://1.2.3.0x1g/", "http://1.2.3.0x1g/"},  // "0x1g" is no number: a domain
  });
}

TEST(Url, FileUrls) {
  expect_all({
      {"file:///C:/a/../../..", "file:///C:/"},
      {"file://localhost/x", "file:///x"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://Host.Example/x", "file://host.example/x"},
      {"file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"},
      {"file:///C|/foo", "file:///C:/foo"},
      {"file://C|/foo", "file:///C:/foo"},
      {"file:/example.com/", "file:///example.com/"},
      {"file://[1::8]/C:/", "file://[1::8]/C:/"},
      {"file://host/C|/x", "file://host/C:/x"},
      {"file:", "file:///"},
      {"FILE:///a/%2e%2E/b", "file:///b"},
  });
  expect_all(
      {
          {"..", "file:///C:/"},
          {"/", "file:///C:/"},
          {"/d", "file:///C:/d"},
          {"//d:", "file:///d:"},
          {"//host/x", "file://host/x"},
          {"x", "file:///C:/a/x"},
          {"?q", "file:///C:/a/b?q"},
          {"#f", "file:///C:/a/b?z#f"},
          {"", "file:///C:/a/b?z"},
          {"file:", "file:///C:/a/b?z"},
          {"D|/e", "file:///D:/e"},
          {"\\\\server\\share", "file://server/share"},
      },
      "file:///C:/a/b?z");
  // Without a drive letter in the base, "/" starts again at the root.
  EXPECT_EQ(href_or_failure("/x", "file://h/a/b"), "file://h/x");
  EXPECT_EQ(href_or_failure("file:x", "https://h/a"), "file:///x");
}

TEST(Url, RelativeToBasesOfEveryKind) {
  expect_all({{"", "https://h/a/b?q"},
              {"?", "https://h/a/b?"},
              {"#", "https://h/a/b?q#"},
              {"../../../x", "https://h/x"},
              {"\\x", "https://h/x"},
              {"//o/p", "https://o/p"},
              {"https:x", "https://h/a/x"},
              {"http:x", "http://x/"}},
             "https://h/a/b?q");
  expect_all({{"x", "sc://h/a/x"},
              {"\\x", "sc://h/a/\\x"},
              {"//o", "sc://o"},
              {"/", "sc://h/"},
              {"x/../../..", "sc://h/"}},  // a last ".." leaves one empty segment
             "sc://h/a/b");
  expect_all({{"/..", "sc:/"}, {"..//x", "sc:/.//x"}}, "sc:/a/b");
  expect_all({{"#x", "mailto:a@b?c#x"}, {"x", "failure"}, {"?x", "failure"}}, "mailto:a@b?c");
}

TEST(Url, BaseThatDoesNotParseFails) {
  EXPECT_EQ(parse("x", std::string_view("not a url")), std::nullopt);
  EXPECT_EQ(parse("https://h/", std::string_view("not a url")), std::nullopt);
}

TEST(Url, LongInputParsesQuickly) {
  const auto start = std::chrono::steady_clock::now();
  std::string input = "https://h/";
  for (int i = 0; i < 100000; ++i) input += "a/../b/./";
  input += "?" + std::string(1'000'000, 'q') + "#" + std::string(1'000'000, 'f');
  const auto url = parse(input);
  ASSERT_TRUE(url);
  std::string path;
  for (int i = 0; i < 100000; ++i) path += "/b";
  EXPECT_EQ(url->pathname(), path + "/");
  EXPECT_EQ(url->query->size(), 1'000'000u);
  EXPECT_EQ(url->fragment->size(), 1'000'000u);

  const std::string deep = "sc:/" + std::string(500000, '/') + std::string(100000, '.');
  EXPECT_TRUE(parse(deep));
  EXPECT_TRUE(parse(std::string(1'000'000, '\t') + "http://h" + std::string(1'000'000, ' ')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Url, EmbeddedNulAndControlsAreEncodedNotTruncated) {
  expect_all({
      {bytes("https://h/a\0b?c\0d#e\0f"), "https://h/a%00b?c%00d#e%00f"},
      {bytes("\0\x01 https://h/ \x1F\0"), "https://h/"},
      {bytes("https://h\0/"), "failure"},
      {bytes("https://%00/"), "failure"},
      {" \t\n", "failure"},
  });
}

TEST(Url, ParseToolPrintsHrefOrFailurePerLine) {
  const std::string dir = ::testing::TempDir();
  const std::string in_path = dir + "/url-parse-in.txt";
  std::ofstream(in_path)
      << "HTTPS://Auth.Example.COM\nnot a url\nhttp://[::1]:80/a/../b\n\nsc:x y\r\n";
  const std::string command = std::string(VELMORA_BINARY_DIR) + "/bin/url-parse < " + in_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe))
    output.append(chunk, got);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output, "https://auth.example.com/\nfailure\nhttp://[::1]/b\nfailure\nsc:x y\n");
}

// The tool reads and writes in large blocks: lines that cross a block, a line longer than a
// block, empty lines, CR LF and a last line without a line feed all come out as the library
// answers them, one line each.
TEST(Url, ParseToolAnswersLikeTheLibraryAcrossBlocks) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30000; ++i) {
    lines.push_back("https://H" + std::to_string(i % 97) + ".example/" + std::string(i % 301, 'p') +
                    "/../q?n=" + std::to_string(i) + (i % 7 == 0 ? "\r" : ""));
    if (i % 1000 == 0) lines.push_back(i % 2000 == 0 ? "" : "not a url");
  }
  lines.push_back("https://h.example/" + std::string(3 << 20, 'x'));  // longer than a block
  lines.push_back("http://last.example/without/a/line/feed");
  std::string input;
  std::string expected;
  for (const auto& line : lines) {
    input += line + "\n";
    expected += href_or_failure(line) + "\n";
  }
  input.pop_back();
  const auto run = tool_run::run({VELMORA_BINARY_DIR "/bin/url-parse"}, input);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out == expected) << "the output differs from the library's answers";
}

// An argument never starts the line loop (which would wait on standard input).
TEST(Url, ParseToolAnswersAnArgumentWithItsUsage) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0}, {{"-h"}, 0}, {{"--version"}, 2}, {{"https://h.example/"}, 2}};
  for (const auto& [args, code] : cases) {
    tool_run::expect_usage(VELMORA_BINARY_DIR "/bin/url-parse", args, code, "usage: url-parse");
  }
}

}  // namespace
