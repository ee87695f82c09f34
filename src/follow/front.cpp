#include "follow/front.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmora::follow {

namespace front {

namespace {

bool permitted(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string front_line(std::string_view value) {
  // The whole value is tested, not only what is shown: nothing is cut or replaced piecemeal.
  const bool clean = std::all_of(value.begin(), value.end(), permitted);
  const auto shown = clean ? value.substr(0, 128) : std::string_view();
  nlohmann::ordered_json line;
  line["front"] = shown;
  return line.dump();
}

}  // namespace front

std::optional<std::string> FrontFeed::changed(std::string_view value) {
  auto line = front::front_line(value);
  if (last == line) return std::nullopt;
  last = line;
  return line;
}

}  // namespace velmora::follow
