// Runs the web-platform-tests URL parsing data against our parser.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "url/url.hpp"

namespace {

using nlohmann::json;

// Cases that cannot pass here, by input, with the reason. None at present.
const std::set<std::string> kKnownFailures = {};

unsigned hex4(const std::string& s, std::size_t at) {
  return static_cast<unsigned>(std::stoul(s.substr(at, 4), nullptr, 16));
}

bool is_u_escape(const std::string& s, std::size_t at) {
  return at + 6 <= s.size() && s[at] == '\\' && s[at + 1] == 'u';
}

// The data holds lone UTF-16 surrogates, which reach a browser's URL parser as U+FFFD;
// our JSON reader refuses them, so they are rewritten to U+FFFD first.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (!is_u_escape(text, i)) {
      out.append(text, i, 2);  // any other escape, including an escaped backslash
      ++i;
      continue;
    }
    const unsigned unit = hex4(text, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && is_u_escape(text, i + 6) &&
        hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF) {
      out.append(text, i, 12);
      i += 11;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 6);
      i += 5;
    }
  }
  return out;
}

// The data lives in the repository (see data/SOURCE.md for its origin).
const std::string kDataPath = VELMORA_SOURCE_DIR "/tests/url/data/urltestdata.json";

// No cases, and a failure naming the file, when it cannot be read or is not JSON.
json load_cases() {
  std::ifstream file(kDataPath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file || text.str().empty()) {
    ADD_FAILURE() << "cannot read the URL test data " << kDataPath;
    return json::array();
  }
  const json all = json::parse(replace_lone_surrogates(text.str()), nullptr, false);
  if (!all.is_array()) {
    ADD_FAILURE() << "the URL test data is not a JSON array: " << kDataPath;
    return json::array();
  }
  json cases = json::array();
  for (const auto& entry : all)
    if (entry.is_object()) cases.push_back(entry);
  return cases;
}

std::optional<velmora::url::Url> parse_case(const json& c) {
  if (c["base"].is_null()) return velmora::url::parse(c["input"].get<std::string>());
  return velmora::url::parse(c["input"].get<std::string>(), c["base"].get<std::string>());
}

TEST(UrlWpt, EveryCaseParsesAsExpected) {
  const json cases = load_cases();
  ASSERT_EQ(cases.size(), 601u);
  int checked = 0;
  for (const auto& c : cases) {
    const std::string input = c["input"].get<std::string>();
    if (kKnownFailures.contains(input)) continue;
    SCOPED_TRACE("input: " + c["input"].dump() + " base: " + c["base"].dump());
    const auto url = parse_case(c);
    ++checked;
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c["href"]);
    EXPECT_EQ(url->protocol(), c["protocol"]);
    EXPECT_EQ(url->username, c["username"]);
    EXPECT_EQ(url->password, c["password"]);
    EXPECT_EQ(url->host_and_port(), c["host"]);
    EXPECT_EQ(url->hostname(), c["hostname"]);
    EXPECT_EQ(url->port_text(), c["port"]);
    EXPECT_EQ(url->pathname(), c["pathname"]);
    EXPECT_EQ(url->search(), c["search"]);
    EXPECT_EQ(url->hash(), c["hash"]);
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c["origin"]);
    }
  }
  EXPECT_EQ(checked + static_cast<int>(kKnownFailures.size()), 601);
}

// Serialising and parsing again gives the same record: what the sign-in hands on is
// stable however often it is read back.
TEST(UrlWpt, SerialisationParsesBackToTheSameRecord) {
  for (const auto& c : load_cases()) {
    const auto url = parse_case(c);
    if (!url) continue;
    SCOPED_TRACE("input: " + c["input"].dump());
    const auto again = velmora::url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
}

TEST(UrlWpt, LoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(replace_lone_surrogates(R"("\uD800\uD801\uDFFE\uDFFF\\uD800")"),
            R"("\uFFFD\uD801\uDFFE\uFFFD\\uD800")");
}

}  // namespace
