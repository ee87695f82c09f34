// What the app and its window program say to each other, as the other side may send it: a byte
// stream split into lines (cut into reads anywhere), each line decoded as a message both ways,
// as a page command, as a raw JSON value, and cut into members. Nothing may crash; a decoded
// message must encode to one line that decodes to the same message; a raw value keeps its text;
// a member cut out of an object is that member's value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "link/lines.hpp"
#include "link/protocol.hpp"

namespace {

namespace protocol = velmora::link::protocol;
using velmora::link::LineSplitter;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t max_line = 512;

struct Split {
  std::vector<std::string> lines;
  LineSplitter::Fed end = LineSplitter::Fed::more;
  bool operator==(const Split&) const = default;
};

// The stream fed in reads of the given size (0: all at once).
Split split(std::string_view stream, std::size_t read) {
  Split out;
  LineSplitter splitter(max_line);
  const LineSplitter::OnLine keep = [&](std::string_view line) {
    out.lines.emplace_back(line);
    return true;
  };
  for (std::size_t at = 0; at < stream.size() && out.end == LineSplitter::Fed::more;) {
    const std::size_t n = read == 0 ? stream.size() : std::min(read, stream.size() - at);
    out.end = splitter.feed(stream.substr(at, n), keep);
    at += n;
  }
  return out;
}

template <class Message, class Decode>
void round_trip(std::string_view line, Decode decode) {
  const auto message = decode(line);
  if (!message) return;
  const std::string again = protocol::encode(Message(*message));
  check(again.find('\n') == std::string::npos);
  const auto decoded = decode(again);
  check(decoded && *decoded == *message);
}

void members(std::string_view line) {
  const auto object = velmora::kit::json::parse(line);
  if (!object || !object->is_object()) return;
  for (const auto& [key, value] : object->items()) {
    if (key.find_first_of("\\\"") != std::string::npos) continue;
    const auto cut = protocol::member_text(line, key);
    if (!cut) continue;  // written with escapes
    const auto parsed = velmora::kit::json::parse(*cut);
    check(parsed && *parsed == value);
  }
}

void one_line(std::string_view line) {
  round_trip<protocol::ToWindow>(line, protocol::decode_to_window);
  round_trip<protocol::ToApp>(line, protocol::decode_to_app);

  if (const auto command = protocol::read_page_command(line)) {
    const auto args = velmora::kit::json::parse(command->args.text());
    check(args && args->is_object());
  }
  if (const auto raw = velmora::kit::JsonText::of(std::string(line))) {
    check(raw->text() == line && velmora::kit::json::parse(line));
  }
  members(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the reads; the rest is the stream.
  const std::size_t read = data[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Split whole = split(stream, 0);
  const Split pieces = split(stream, read);
  check(whole == pieces);
  for (const auto& line : whole.lines) {
    check(line.size() <= max_line && line.find('\n') == std::string::npos);
    one_line(line);
  }
  return 0;
}
