// A desktop entry file as anyone may write it into the application folders: reading it must
// never crash, and what it says must not depend on a comment line before it, on CR LF line ends,
// or on a group that follows it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "workflows/desktop_entry.hpp"

namespace {

bool live(const std::string& text) {
  std::istringstream in(text);
  return velmora::workflows::desktop::live_application(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool answer = live(text);
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  if (live("# a comment\n" + text) != answer || live(crlf) != answer ||
      live(text + "\n[Later]\nType=Application\nHidden=false\n") != answer) {
    std::abort();
  }
  return 0;
}
