/*
 * Turns window titles into thread lines and decides when the followed application's window should
 * be observed. `ChatgptFollow::observer` is consulted after a gating flag changes and answers
 * Start with a fresh generation, Stop or Keep, and the runner starts or drops an observation to
 * match. Reports come back through `heard`, which ignores older generations, warns once per
 * observation when no observer exists, and emits a thread line only when it differs from the last
 * one.
 */
#include "follow/follow.hpp"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "kit/text.hpp"

namespace velmora::follow {

namespace {

constexpr std::size_t max_title_units = 256;
constexpr std::size_t max_line_bytes = 511;

// Within the UTF-16 budget, free of control characters and well-formed UTF-8.
bool showable(std::string_view title) {
  std::size_t units = 0;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(title.size());
  while (at < length) {
    UChar32 c = 0;
    // U8_NEXT advances at and gives a negative c for an ill-formed sequence; U16_LENGTH counts 2
    // above U+FFFF, so 129 emoji already exceed the 256-unit budget.
    U8_NEXT(title.data(), at, length, c);
    if (c < 0) return false;
    if (kit::control_character(c)) return false;
    units += U16_LENGTH(c);
    if (units > max_title_units) return false;
  }
  return true;
}

std::string line_of(std::string_view shown) {
  nlohmann::ordered_json line;
  line["thread"] = shown;
  return line.dump();
}

}  // namespace

std::string thread_line(const std::optional<std::string>& title) {
  // The size test keeps the int32_t cast in showable from wrapping.
  if (!title || title->size() > std::size_t(INT32_MAX) || !showable(*title)) return line_of("");
  auto line = line_of(*title);
  // The unit budget does not bound bytes: 200 three-byte characters pass it yet make a line over
  // 600 bytes, so the length is checked again after dumping.
  if (line.size() > max_line_bytes) return line_of("");
  return line;
}

bool chatgpt_installed(const std::filesystem::path& home, const std::filesystem::path& applications,
                       const BundleIdReader& reader) {
  for (const auto& place : {applications / "ChatGPT.app", home / "Applications" / "ChatGPT.app"}) {
    if (reader(place) == chatgpt_bundle_id) return true;
  }
  return false;
}

ObserverStep ChatgptFollow::observer() {
  if (chatgpt_front && watch_running && attached && trusted) {
    if (observing) return {ObserverStep::Keep{}};
    // A new generation makes heard drop reports of the previous observation; clearing last_line
    // and warned lets the first title and a failure be told again.
    ++generation;
    observing = true;
    last_line.reset();
    warned = false;
    return {ObserverStep::Start{generation}};
  }
  if (observing) {
    observing = false;
    return {ObserverStep::Stop{}};
  }
  return {ObserverStep::Keep{}};
}

Out ChatgptFollow::heard(std::uint64_t of_generation, const Heard& report) {
  Out out;
  if (!observing || of_generation != generation) return out;
  if (std::holds_alternative<Heard::NoObserver>(report.value)) {
    if (!warned) {
      warned = true;
      out.lines.emplace_back("chatgpt: no observer");
    }
    return out;
  }
  auto line = follow::thread_line(std::get<Heard::Title>(report.value).title);
  if (last_line == line) return out;
  last_line = line;
  out.line = std::move(line);
  return out;
}

}  // namespace velmora::follow
