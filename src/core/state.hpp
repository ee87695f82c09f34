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

namespace velmora {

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
// step fail. Each returns 0 or the errno value of the failure.
class Files {
 public:
  virtual ~Files() = default;
  // Creates the directory and its missing parents, each with `mode`.
  virtual int create_dirs(const std::filesystem::path& dir, mode_t mode);
  virtual int remove(const std::filesystem::path& path);
  // Exclusive create for writing; sets `fd`.
  virtual int create_new(const std::filesystem::path& path, mode_t mode, int& fd);
  // Writes some of the bytes; sets how many.
  virtual int write(int fd, const char* data, std::size_t size, std::size_t& written);
  virtual int data_sync(int fd);
  virtual int close(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int read(const std::filesystem::path& path, std::string& text);
};

}  // namespace state

class JsonStateFile final : public StateFile {
 public:
  JsonStateFile(std::filesystem::path dir, std::shared_ptr<Log> log,
                std::shared_ptr<state::Files> files = std::make_shared<state::Files>());

  Saved load() override;
  std::expected<void, SaveError> save(const Saved& saved) override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Log> log_;
  std::shared_ptr<state::Files> files_;
};

}  // namespace velmora
