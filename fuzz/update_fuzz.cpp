// What the update server hands the app, as it may arrive: the release manifest, the minisign
// public key and signature files and their base64. Nothing may crash; a manifest read agrees
// with the text's value; base64 that decodes is exactly the encoding of what it decoded to.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/json.hpp"
#include "update/minisign.hpp"
#include "update/updater_manifest.hpp"

namespace {

namespace minisign = velmora::update::minisign;
namespace updater = velmora::update::updater;

void check(bool ok) {
  if (!ok) std::abort();
}

void manifest(std::string_view text) {
  const auto release = updater::read_manifest(text, updater::platform_key());
  if (!release) return;
  const auto parsed = velmora::kit::json::parse(text);
  check(parsed && parsed->is_object() && parsed->at("version") == release->version);
  if (release->artifact) check(updater::is_https_url(release->artifact->url));
}

void base64(std::string_view text) {
  const auto bytes = minisign::decode_base64(text);
  if (!bytes) return;
  std::string again(sodium_base64_encoded_len(bytes->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(again.data(), again.size(),
                    reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                    sodium_base64_VARIANT_ORIGINAL);
  again.resize(again.size() - 1);  // the terminating NUL
  check(again == text);
}

void files(std::string_view text) {
  (void)minisign::parse_public_key(text);
  if (const auto signature = minisign::parse_signature(text)) {
    check(signature->trusted_comment.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  manifest(text);
  base64(text);
  files(text);
  return 0;
}
