/*
 * Reads minisign public-key and signature texts into fixed-size byte fields and verifies a message
 * with libsodium. Both parsers first split the text with lines_of, which insists on an exact line
 * count. They then decode each base64 line with decode_exact, which requires an exact byte length.
 * The first two decoded bytes name the algorithm, the next eight the key id, and the rest the key
 * or signature. verify checks that the key ids match, then the signature over the message or its
 * BLAKE2b hash, then the global signature over the signature bytes plus the trusted comment.
 * sodium_ready initialises libsodium lazily, once.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace velmora::update::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The static is initialised once under the language's rules, so sodium_init runs on the first call
// only; a failed initialisation stays failed for every later call.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split at line feeds, each without a trailing carriage return; one final line feed is
// allowed, other empty lines are not.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text, std::size_t count) {
  // Only one trailing line feed is dropped: "a\nb\n\n" becomes "a\nb\n", which splits into three
  // lines with the last one empty, so a count of 2 fails.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A CRLF file yields the same lines as an LF file; a carriage return anywhere else in a line
    // is kept.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Extra or missing lines are refused rather than ignored; an empty text yields one empty line.
  if (lines.size() != count) return std::nullopt;
  return lines;
}

template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& into) {
  const auto bytes = decode_base64(text);
  // A wrong length is refused even when the base64 itself is valid, so the destination array is
  // filled completely or not at all.
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(into.data(), bytes->data(), N);
  return true;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // libsodium 1.0.18 takes some bytes above 0x7F for digits: only the alphabet goes to it.
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  // Whitespace, line breaks and URL-safe characters are outside this set, so any of them refuses
  // the text before libsodium sees it.
  if (text.find_first_not_of(alphabet) != std::string_view::npos) return std::nullopt;
  if (!sodium_ready()) return std::nullopt;
  // Three bytes per four characters plus slack: 8 characters give room for 9 bytes, and the real
  // length comes back in length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No ignore set is passed, and end must reach the text's end, so anything left after the decoded
  // part fails the decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::expected<PublicKey, Fault> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text, 2);
  if (!lines || !(*lines)[0].starts_with(untrusted_prefix))
    return std::unexpected(Fault::Malformed);
  // 42 bytes, split by the copies below into 2 algorithm bytes, an 8-byte key id and a 32-byte
  // key.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact((*lines)[1], raw)) return std::unexpected(Fault::Malformed);
  // A key whose base64 is well formed but whose tag is not "Ed" is Unsupported rather than
  // Malformed.
  if (raw[0] != 'E' || raw[1] != 'd') return std::unexpected(Fault::Unsupported);
  PublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, Fault> parse_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text, 4);
  if (!lines || !(*lines)[0].starts_with(untrusted_prefix) ||
      !(*lines)[2].starts_with(trusted_prefix)) {
    return std::unexpected(Fault::Malformed);
  }
  // 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  std::array<std::uint8_t, 74> raw{};
  Signature signature;
  if (!decode_exact((*lines)[1], raw) || !decode_exact((*lines)[3], signature.global_signature)) {
    return std::unexpected(Fault::Malformed);
  }
  if (raw[0] == 'E' && raw[1] == 'D') {
    signature.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    signature.prehashed = false;
  } else {
    return std::unexpected(Fault::Unsupported);
  }
  std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, signature.signature.begin());
  // Everything after the prefix is kept, trailing spaces included, because verify checks this
  // exact text under the global signature.
  signature.trusted_comment = std::string((*lines)[2].substr(trusted_prefix.size()));
  return signature;
}

std::expected<void, Fault> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return std::unexpected(Fault::Invalid);
  // Matching the key ids first reports a signature made with another key as WrongKey, separately
  // from an invalid one, before any cryptography runs.
  if (signature.key_id != key.key_id) return std::unexpected(Fault::WrongKey);

  int signed_ok = -1;
  if (signature.prehashed) {
    // A 64-byte unkeyed BLAKE2b hash of the whole message; for "ED" the signature covers this
    // hash, not the message.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    signed_ok = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                            key.key.data());
  } else {
    signed_ok = crypto_sign_verify_detached(signature.signature.data(), message.data(),
                                            message.size(), key.key.data());
  }
  if (signed_ok != 0) return std::unexpected(Fault::Invalid);

  // Without this the trusted comment (and the version it names) could be swapped freely.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  // The globally signed bytes are the 64 signature bytes followed directly by the comment text,
  // with no separator.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(Fault::Invalid);
  }
  return {};
}

}  // namespace velmora::update::minisign
