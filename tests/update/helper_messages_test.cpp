// The lines between the app and its update helper: every message as it is written reads back the
// same, and a line that is not one, complete and well typed, is refused with the reason.
#include "update/helper_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::update::helper {
namespace {

// Every field is set, and ca_file holds a space and double quotes, so the round trip below must
// carry JSON-escaped quotes through the line and back unchanged.
updater::Config config() {
  return updater::Config{.endpoint = "https://example.invalid/m.json",
                         .pubkey = "UldLZXk=",
                         .require_signed_version = false,
                         .current_version = "0.1.11",
                         .ca_file = "/tmp/ca \"quoted\".pem",
                         .max_manifest_bytes = 100,
                         .max_archive_bytes = 200,
                         .unpack_limits = {.max_bytes = 300, .max_entries = 4}};
}

// The notes hold a line feed, which encode must escape because the encoded message has to stay on
// one line. pub_date is left empty, and the artifact is added only on request, so the jobs cover a
// release both with and without one.
updater::Release release(bool with_artifact) {
  updater::Release release{"1.2.3", "notes\nwith a line feed", std::nullopt, std::nullopt};
  if (with_artifact) release.artifact = updater::Artifact{"https://example.invalid/a", "c2ln"};
  return release;
}

TEST(HelperMessages, EveryMessageReadsBackAsWritten) {
  // Each alternative of Job is tried, with optional parts both set and unset. This includes an
  // Install with no artifact, a Script with and without a CA file, and limits as small as 1 ms.
  const Job jobs[] = {
      Check{config(), 30000},
      Install{config(), release(true), 300000, "/apps/X.app", "velmora-device"},
      Install{config(), release(false), 1, "X.app", "x"},
      Script{"https://example.invalid/install.sh", std::nullopt, 600000, "/tmp/f"},
      Script{"https://example.invalid/install.sh", "/ca.pem", 5, "/tmp/f"},
  };
  for (const auto& job : jobs) {
    const auto line = encode(job);
    // A raw newline would end the message early for a reader that splits on lines, so every
    // encoded message is checked to contain none.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(decode_job(line), job) << line;
  }
  const Reply replies[] = {
      Ready{version, "0.1.11"}, Unpacking{}, Found{},
      Found{release(true)},     Done{},      Failed{"timeout", "Operation timed out", true},
  };
  for (const auto& reply : replies) {
    const auto line = encode(reply);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(decode_reply(line), reply) << line;
  }
  // The loop runs from 0 through Install, so it treats Install as the last ErrorKind. Each kind
  // must map to a name and back to the same kind.
  for (int kind = 0; kind <= static_cast<int>(updater::ErrorKind::Install); ++kind) {
    const auto named = static_cast<updater::ErrorKind>(kind);
    EXPECT_EQ(kind_of(kind_name(named)), named) << kind;
  }
  // A name that is not a kind's name gives nullopt, not some default kind.
  EXPECT_EQ(kind_of("unknown"), std::nullopt);
}

TEST(HelperMessages, WhatIsNotAMessageIsRefusedWithTheReason) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // Three different faults share the reason "not one JSON value": empty input, a second value
  // after the object, and a repeated key. Reasons for nested parts carry the part's name as a
  // prefix, such as "release: " and "artifact: ".
  const Case replies[] = {
      {"", "not one JSON value"},
      {"[]", "not a JSON object"},
      {R"({"type":"done"} {})", "not one JSON value"},
      {R"({"type":"done","type":"done"})", "not one JSON value"},
      {R"({"kind":"x"})", "no \"type\""},
      {R"({"type":"hello"})", "unknown type \"hello\""},
      {R"({"type":"ready","version":"1","build":"b"})", "\"version\" is not a whole number"},
      {R"({"type":"ready","version":1})", "no \"build\""},
      {R"({"type":"found"})", "no \"release\""},
      {R"({"type":"found","release":{"version":"1","notes":null,"pubDate":null}})",
       "release: no \"artifact\""},
      {R"({"type":"found","release":{"version":"1","notes":null,"pubDate":null,"artifact":{}}})",
       "artifact: no \"url\""},
      {R"({"type":"failed","kind":"network","detail":"d","timedOut":1})",
       "\"timedOut\" is not true or false"},
  };
  for (const auto& c : replies) {
    EXPECT_EQ(decode_reply(c.line), std::unexpected(c.reason)) << c.line;
  }
  // A valid check line is parsed once. The without lambda then drops a single key from its config,
  // so each such case differs from a good line by that key alone.
  auto check = nlohmann::json::parse(encode(Check{config(), 1}));
  auto without = [&](const char* key) {
    auto copy = check;
    copy["config"].erase(key);
    return copy.dump();
  };
  const Case jobs[] = {
      {R"({"type":"check","limitMs":0})", "\"limitMs\" is out of range"},
      {R"({"type":"check","limitMs":-5})", "\"limitMs\" is not a whole number of at least 0"},
      {R"({"type":"check","limitMs":5})", "no \"config\""},
      {without("pubkey"), "config: no \"pubkey\""},
      {without("maxUnpackEntries"), "config: no \"maxUnpackEntries\""},
      {R"({"type":"script","limitMs":5,"url":"u","caFile":7,"file":"f"})",
       "\"caFile\" is not a string or null"},
      {R"({"type":"remove","limitMs":5})", "unknown type \"remove\""},
  };
  for (const auto& c : jobs) {
    EXPECT_EQ(decode_job(c.line), std::unexpected(c.reason)) << c.line;
  }
}

}  // namespace
}  // namespace velmora::update::helper
