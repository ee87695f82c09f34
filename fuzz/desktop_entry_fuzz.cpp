// A desktop entry file as anyone may write it into the application folders: reading its first
// group must never crash, and what it gives must not depend on a comment line before it, on
// CR LF line ends, or on a group after the first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/desktop_entries.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

auto keys(const std::string& text) {
  return velmora::platform::first_group_in(text, "Desktop Entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto read = keys(text);
  if (read) (void)velmora::platform::live_application(*read);
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  check(keys("# a comment\n" + text) == read);
  check(keys(crlf) == read);
  check(keys(text + "\n[Later]\nType=Application\nHidden=false\n") == read);
  return 0;
}
