/*
 * Backs the process-wide property-list reader with one whose every read returns none, so callers
 * see no Info.plist at all.
 */
#include "platform/plist.hpp"

namespace velmora::platform {

namespace {

class NoPropertyLists final : public PropertyLists {
 public:
  std::optional<PlistDictionary> read(const std::filesystem::path&) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<PropertyLists> system_property_lists() {
  // Built on the first call only; later calls return this same instance.
  static const auto lists = std::make_shared<NoPropertyLists>();
  return lists;
}

}  // namespace velmora::platform
