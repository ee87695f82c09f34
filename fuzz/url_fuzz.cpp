// libFuzzer target for the URL parser: no crash, no hang, and a serialisation parses
// back to itself, with and without a base.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check_round_trip(const velmora::url::Url& url) {
  const std::string href = url.href();
  const auto again = velmora::url::parse(href);
  if (!again || again->href() != href || !(*again == url)) std::abort();
  (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto bases = [] {
    return std::array{
        *velmora::url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f"),
        *velmora::url::parse("file:///C:/dir/file"),
        *velmora::url::parse("sc://host/x/y"),
        *velmora::url::parse("sc:/x/y"),
        *velmora::url::parse("data:text/plain,opaque?q"),
    };
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = velmora::url::parse(input)) check_round_trip(*url);
  for (const auto& base : bases)
    if (const auto url = velmora::url::parse(input, &base)) check_round_trip(*url);
  return 0;
}
