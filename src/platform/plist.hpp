#pragma once
// Property lists (an application bundle's Contents/Info.plist) read as a dictionary. This OS
// has no reader for them; `system_property_lists` answers as for a file that cannot be read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velmora::platform {

// A value of the top-level dictionary: a string, a number, or anything else.
struct PlistOther {
  bool operator==(const PlistOther&) const = default;
};
using PlistValue = std::variant<std::string, std::int64_t, PlistOther>;
using PlistDictionary = std::map<std::string, PlistValue, std::less<>>;

class PropertyLists {
 public:
  virtual ~PropertyLists() = default;
  // None when the file is missing, unreadable or not a dictionary.
  virtual std::optional<PlistDictionary> read(const std::filesystem::path& file) = 0;
};

std::shared_ptr<PropertyLists> system_property_lists();

}  // namespace velmora::platform
