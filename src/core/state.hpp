#pragma once
// The saved flags on disk: "state.json" in the application data directory, replaced in one
// rename so that a crash never leaves a half-written file behind.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/types.hpp"
#include "kit/files.hpp"

namespace velmora::core {

// A save that failed: the system's error text.
struct SaveError {
  std::string text;
  bool operator==(const SaveError&) const = default;
};

class StateFile {
 public:
  virtual ~StateFile() = default;
  // Never fails: no file gives the first-launch defaults, a bad one the fallback.
  virtual Saved load() = 0;
  virtual std::expected<void, SaveError> save(const Saved& saved) = 0;
};

namespace state {

// The file system calls of the state file, one method per step, so that tests can make any
// step fail.
class Files : public kit::FileSteps {};

}  // namespace state

class JsonStateFile final : public StateFile {
 public:
  JsonStateFile(std::filesystem::path dir, std::shared_ptr<kit::Log> log,
                std::shared_ptr<state::Files> files = std::make_shared<state::Files>());

  Saved load() override;
  std::expected<void, SaveError> save(const Saved& saved) override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<kit::Log> log_;
  std::shared_ptr<state::Files> files_;
};

}  // namespace velmora::core
