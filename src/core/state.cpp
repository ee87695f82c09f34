#include "core/state.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora::core {

namespace {

constexpr Saved first_launch{1, false, false, false, false, false};
// A file that is there but cannot be used: not a first launch, so no automatic install.
constexpr Saved unreadable{1, true, false, false, false, false};

std::unexpected<SaveError> failure(int error) {
  return std::unexpected(SaveError{std::system_category().message(error)});
}

}  // namespace

JsonStateFile::JsonStateFile(std::filesystem::path dir, std::shared_ptr<kit::Log> log,
                             std::shared_ptr<state::Files> files)
    : dir_(std::move(dir)), log_(std::move(log)), files_(std::move(files)) {}

Saved JsonStateFile::load() {
  std::string text;
  const int error = files_->read(dir_ / "state.json", text);
  if (error == ENOENT) return first_launch;
  if (error == 0) {
    // The reader refuses anything that is not UTF-8 JSON text.
    if (const auto saved = read_saved(text); saved && saved->version == 1) return *saved;
  }
  if (log_) log_->line("state: unreadable, starting from defaults");
  return unreadable;
}

std::expected<void, SaveError> JsonStateFile::save(const Saved& saved) {
  if (const int error = files_->create_dirs(dir_, 0700)) return failure(error);
  const int error = kit::write_atomically(dir_ / "state.json", write_saved(saved), 0600, *files_);
  if (error) return failure(error);
  return {};
}

}  // namespace velmora::core
