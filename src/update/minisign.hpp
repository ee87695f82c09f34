#pragma once
// Minisign public keys and signatures: reading their file texts and verifying a message.
// Both signature algorithms are accepted: "ED" (the message's BLAKE2b-512 hash is signed) and
// the legacy "Ed" (the message itself is signed). The global signature over the signature and
// the trusted comment is always checked, so the trusted comment can be relied on.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

enum class Fault : std::uint8_t {
  Malformed,    // not a key or signature file of the expected shape
  Unsupported,  // an algorithm other than the two above
  WrongKey,     // made with a key other than the given one
  Invalid,      // the signature or the global signature does not verify
};

// The text of a ".pub" file: an untrusted comment line, then the key line.
std::expected<PublicKey, Fault> parse_public_key(std::string_view file_text);
// The text of a ".minisig" file: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, Fault> parse_signature(std::string_view file_text);
// Success means the message and the trusted comment are both as the key's owner signed them.
std::expected<void, Fault> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> message);

// Strict standard base64 (padding required, nothing ignored); none when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace velmora::update::minisign
