#pragma once
// Property lists from memory, keyed by file; remembers which files were asked for. Safe to read
// from the followers' threads.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/plist.hpp"

namespace velmora::testing {

struct FakeLists final : platform::PropertyLists {
  std::optional<platform::PlistDictionary> read(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex);
    asked.push_back(file);
    const auto found = files.find(file);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::filesystem::path, platform::PlistDictionary> files;
  std::vector<std::filesystem::path> asked;
  std::mutex mutex;
};

}  // namespace velmora::testing
