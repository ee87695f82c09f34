// Minisign verification, checked against Debian's minisign tool in both directions.
#include <gtest/gtest.h>

#include <cinttypes>

#include "update/minisign.hpp"
#include "update/updater.hpp"
#include "update_support.hpp"
#include "velmora/config.hpp"

namespace velmora::update::updater {
namespace {

using test::Bytes;
using test::SignOptions;

// verify_archive takes the signature as the base64 of the whole .minisig text, the same form as a
// manifest's signature field, so each signature is wrapped before it is passed.
std::string b64(std::string_view text) { return test::base64(text); }

// Each test gets a fresh temporary folder and a fresh test key pair.
class Signatures : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TestKey key = test::TestKey::make();
  Bytes archive = test::bytes_of("the release archive");
  // The fields are separated by tabs. The version field is what verify_archive compares with the
  // expected version.
  static constexpr const char* comment = "timestamp:1700000000\tfile:app.tar.gz\tversion:1.2.3";

  // Defaults to the version named in comment and to a required signed version, so a call with only
  // a signature checks the strictest case.
  std::expected<void, Error> verify(const std::string& minisig, std::string_view version = "1.2.3",
                                    bool require = true) {
    return verify_archive(archive, b64(minisig), key.setting(), version, require);
  }
};

TEST_F(Signatures, ToolSignaturesVerifyInBothAlgorithms) {
  const auto tool = test::ToolKey::make(dir.path());
  test::write_file(dir.path() / "app.tar.gz", archive);
  // The tool signs each way: legacy signs the raw bytes, while its default signs a hash of them.
  // Both must verify against the tool's public key setting.
  for (const bool legacy : {false, true}) {
    const auto minisig = tool.sign(dir.path() / "app.tar.gz", "version:1.2.3 by the tool", legacy);
    const auto parsed = minisign::parse_signature(minisig);
    ASSERT_TRUE(parsed) << minisig;
    // parse_signature reports prehashed for the tool's default form and not for the legacy form.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "version:1.2.3 by the tool");
    EXPECT_TRUE(verify_archive(archive, b64(minisig), tool.setting(), "1.2.3", true)) << legacy;

    Bytes changed = archive;
    // Changing one bit in the last byte must give SignatureInvalid, not a decode error: the
    // signature still parses, it just no longer matches.
    changed.back() ^= 1;
    const auto refused = verify_archive(changed, b64(minisig), tool.setting(), "1.2.3", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::SignatureInvalid);
  }
}

TEST_F(Signatures, OurSignerIsAcceptedByTheTool) {
  // The test signer must be right for the other cases here to mean anything.
  for (const bool prehashed : {true, false}) {
    const auto minisig = test::sign(key, archive, comment, {.prehashed = prehashed});
    EXPECT_TRUE(test::tool_verifies(dir.path(), archive, minisig, key.pub_file())) << prehashed;
    EXPECT_TRUE(verify(minisig)) << prehashed;
  }
  // The shown trusted comment differs from the signed one. The tool must refuse this too, which
  // the "tampered trusted comment" case below depends on.
  const auto forged = test::sign(key, archive, comment, {.shown_comment = "version:9.9.9"});
  EXPECT_FALSE(test::tool_verifies(dir.path(), archive, forged, key.pub_file()));
}

TEST_F(Signatures, RefusalsAndTheirKinds) {
  const auto other = test::TestKey::make();
  const std::array<std::uint8_t, 8> zero_id{};
  const std::string good = test::sign(key, archive, comment);
  // Each "\n" becomes "\r\n". Stepping by 2 moves past the inserted pair, so the same newline is
  // not found again.
  std::string crlf = good;
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.replace(at, 1, "\r\n");
  }
  struct Case {
    const char* name;
    std::string minisig;
    ErrorKind kind;
  };
  // Faults in the signature itself give SignatureInvalid. That covers a valid signature by our key
  // under a different key id, and an algorithm label that does not match how the bytes were hashed
  // ("ED" for prehashed, "Ed" for raw). Faults in the version field give SignedVersionMissing or
  // SignedVersionMismatch, and a text that is not four proper lines gives SignatureDecode.
  const Case cases[] = {
      {.name = "another key",
       .minisig = test::sign(other, archive, comment),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "another key claiming our id",
       .minisig = test::sign(other, archive, comment, {.key_id = key.id}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "our key under another id",
       .minisig = test::sign(key, archive, comment, {.key_id = zero_id}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "broken signature",
       .minisig = test::sign(key, archive, comment, {.flip_signature = true}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "legacy bytes signed as prehashed",
       .minisig = test::sign(key, archive, comment, {.prehashed = false, .algorithm = "ED"}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "prehashed bytes signed as legacy",
       .minisig = test::sign(key, archive, comment, {.prehashed = true, .algorithm = "Ed"}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "unsupported algorithm",
       .minisig = test::sign(key, archive, comment, {.algorithm = "EX"}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "broken global signature",
       .minisig = test::sign(key, archive, comment, {.flip_global = true}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "tampered trusted comment",
       .minisig = test::sign(key, archive, "timestamp:1 version:1.2.2",
                             {.shown_comment = "timestamp:1 version:1.2.3"}),
       .kind = ErrorKind::SignatureInvalid},
      {.name = "no version named",
       .minisig = test::sign(key, archive, "timestamp:1700000000\tfile:app.tar.gz"),
       .kind = ErrorKind::SignedVersionMissing},
      {.name = "version only as part of a word",
       .minisig = test::sign(key, archive, "myversion:1.2.3"),
       .kind = ErrorKind::SignedVersionMissing},
      {.name = "another version",
       .minisig = test::sign(key, archive, "timestamp:1 version:1.2.2"),
       .kind = ErrorKind::SignedVersionMismatch},
      {.name = "version with a suffix",
       .minisig = test::sign(key, archive, "version:1.2.3.1"),
       .kind = ErrorKind::SignedVersionMismatch},
      {.name = "two versions",
       .minisig = test::sign(key, archive, "version:1.2.3 version:1.2.4"),
       .kind = ErrorKind::SignedVersionMismatch},
      {.name = "not a signature file", .minisig = "hello\n", .kind = ErrorKind::SignatureDecode},
      {.name = "three lines",
       .minisig = good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       .kind = ErrorKind::SignatureDecode},
      {.name = "extra line", .minisig = good + "more\n", .kind = ErrorKind::SignatureDecode},
      {.name = "no untrusted comment",
       .minisig = good.substr(good.find('\n') + 1) + "x\n",
       .kind = ErrorKind::SignatureDecode},
      {.name = "not valid text",
       .minisig = "untrusted comment: \xff\xfe\n" + good.substr(good.find('\n') + 1),
       .kind = ErrorKind::SignatureDecode},
  };
  for (const auto& c : cases) {
    const auto result = verify(c.minisig);
    // ASSERT stops the loop on an unexpected success, before error() would be read from a value
    // that holds none.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().detail;
  }
  EXPECT_TRUE(verify(crlf)) << "line ends with carriage returns";
  // Naming the same version twice is accepted. Only differing versions are a mismatch, as in the
  // "two versions" case.
  EXPECT_TRUE(verify(test::sign(key, archive, "version:1.2.3 version:1.2.3")));
}

// Only the exact base64 text verifies. A trailing newline, a leading space, one char dropped,
// characters outside the alphabet, or an empty string all fail as SignatureDecode before any key
// is used.
TEST_F(Signatures, SignatureTextMustBeStrictBase64) {
  const auto minisig = test::sign(key, archive, comment);
  const auto encoded = b64(minisig);
  for (const std::string& bad :
       {encoded + "\n", " " + encoded, encoded.substr(0, encoded.size() - 1),
        std::string("not base64!"), std::string()}) {
    const auto result = verify_archive(archive, bad, key.setting(), "1.2.3", true);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().kind, ErrorKind::SignatureDecode) << bad;
  }
}

// A comment with no version passes only when require is false. The signature itself is valid both
// times.
TEST_F(Signatures, VersionIsOptionalOnlyWhenNotRequired) {
  const auto minisig = test::sign(key, archive, "timestamp:1");
  EXPECT_TRUE(verify(minisig, "1.2.3", false));
  EXPECT_FALSE(verify(minisig, "1.2.3", true));
}

// An empty key, the base64 of just a comment line, the key file without its comment line, and text
// that is not base64 all give SignatureInvalid, not a decode error. So parse_public_key needs the
// comment line as well as the key line.
TEST_F(Signatures, AKeyThatIsNotAMinisignKeyVerifiesNothing) {
  const auto minisig = b64(test::sign(key, archive, comment));
  const auto lines = key.pub_file();
  for (const std::string& pubkey :
       {std::string(), b64("untrusted comment: x\n"), b64(lines.substr(lines.find('\n') + 1)),
        std::string("not base64")}) {
    const auto result = verify_archive(archive, minisig, pubkey, "1.2.3", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::SignatureInvalid);
  }
}

// Padding is required and must be exact, and no whitespace, trailing data, URL-safe alphabet or
// non-ASCII bytes are allowed. An empty string decodes to an empty string.
TEST(MinisignBase64, OnlyTheStandardFormWithItsPadding) {
  EXPECT_EQ(minisign::decode_base64("QUJD"), "ABC");
  EXPECT_EQ(minisign::decode_base64("QQ=="), "A");
  EXPECT_EQ(minisign::decode_base64(""), "");
  for (const std::string bad : {"QQ", "QQ=", "Q===", "QQ==\n", " QQ==", "Q Q==", "QQ==QQ==", "QU-D",
                                "\x96\x96\x91\x97", "QUJ\xC3\x84"}) {
    EXPECT_EQ(minisign::decode_base64(bad), std::nullopt) << ::testing::PrintToString(bad);
  }
}

TEST(MinisignKey, ReadsTheToolsKeyFileAndTheBuildsKey) {
  test::TempDir dir;
  const auto tool = test::ToolKey::make(dir.path());
  const auto text = test::read_text(tool.pub);
  const auto key = minisign::parse_public_key(text);
  ASSERT_TRUE(key);
  // The id in the comment line is the key id read as a little-endian number, in hexadecimal
  // without leading zeros (as the tool prints it).
  std::uint64_t id = 0;
  // Byte 7 is shifted in first and byte 0 last, so byte 0 ends up lowest. For example, a key_id of
  // 01 followed by seven zero bytes gives id 1, which is printed as "1".
  for (int i = 7; i >= 0; --i) id = (id << 8) | key->key_id[static_cast<std::size_t>(i)];
  char hex[17];
  // PRIX64 prints uppercase hex with no padding. 17 chars hold the 16 digits of the largest id
  // plus the NUL.
  std::snprintf(hex, sizeof hex, "%" PRIX64, id);
  EXPECT_NE(text.find(std::string("public key ") + hex + "\n"), std::string::npos) << text;

  // The built-in key setting is base64 of a minisign key file. It must decode and parse, so a
  // malformed configured key fails this test.
  const auto configured = minisign::decode_base64(config::update_pubkey);
  ASSERT_TRUE(configured);
  EXPECT_TRUE(minisign::parse_public_key(*configured));
}

}  // namespace
}  // namespace velmora::update::updater
