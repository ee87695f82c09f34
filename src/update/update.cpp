#include "update/update.hpp"

#include <unistd.h>

#include <vector>

#include "kit/text.hpp"

namespace velmora::update {

std::shared_ptr<AppUpdater> system(const Settings& app) {
  if (app.version == "0.0.0") return nullptr;
  return std::make_shared<SystemUpdater>(app);
}

std::optional<std::string> plain_version(std::string_view text) {
  const auto pieces = kit::split(text, '.');
  if (pieces.size() != 3) return std::nullopt;
  for (const auto piece : pieces) {
    if (piece.empty() || piece.size() > 5 ||
        piece.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return std::string(text);
}

std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
  // Components as a path reader sees them: no empty or "." pieces.
  std::vector<std::filesystem::path> parts;
  for (const auto& part : executable) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.size() < 4) return std::nullopt;
  const std::size_t n = parts.size();
  if (parts[n - 2] != "MacOS" || parts[n - 3] != "Contents") return std::nullopt;
  if (parts[n - 4].extension() != ".app") return std::nullopt;
  std::filesystem::path bundle;
  for (std::size_t i = 0; i + 3 < n; ++i) bundle /= parts[i];
  return bundle;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

bool writable(const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  return ::access(text.c_str(), W_OK) == 0;
}

namespace {

// Only the kind of a download error reaches the core.
core::UpdateFailure download_failure(updater::ErrorKind kind) {
  switch (kind) {
    case updater::ErrorKind::SignatureDecode:
    case updater::ErrorKind::SignatureInvalid:
    case updater::ErrorKind::SignedVersionMissing:
    case updater::ErrorKind::SignedVersionMismatch:
      return core::UpdateFailure::Signature;
    default:
      return core::UpdateFailure::Download;
  }
}

}  // namespace

std::expected<std::optional<std::string>, core::UpdateFailure> SystemUpdater::check() {
  updater::Config config{
      .endpoint = app_.endpoint,
      .pubkey = app_.pubkey,
      .require_signed_version = app_.require_signed_version,
      .current_version = app_.version,
      .ca_file = app_.ca_file,
      .max_manifest_bytes = app_.max_manifest_bytes,
      .max_archive_bytes = app_.max_archive_bytes,
      .unpack_limits = app_.unpack_limits,
  };
  const auto made = updater::Updater::make(std::move(config), app_.check_limit);
  if (!made) return std::unexpected(core::UpdateFailure::Check);
  auto found = made->check();
  if (!found) return std::unexpected(core::UpdateFailure::Check);
  if (!*found) {
    const std::lock_guard lock(pending_lock_);
    pending_.reset();
    return std::nullopt;
  }
  // A version the core could not compare is refused; an update found earlier stays pending.
  auto version = update::plain_version((*found)->version());
  if (!version) return std::unexpected(core::UpdateFailure::Check);
  {
    const std::lock_guard lock(pending_lock_);
    pending_ = std::move(**found);
  }
  return version;
}

std::expected<void, core::UpdateFailure> SystemUpdater::install() {
  std::optional<updater::Update> taken;
  {
    const std::lock_guard lock(pending_lock_);
    taken.swap(pending_);
  }
  if (!taken) return std::unexpected(core::UpdateFailure::Check);

  const auto executable = app_.executable ? app_.executable() : update::running_executable();
  if (!executable) return std::unexpected(core::UpdateFailure::NotWritable);
  const auto bundle = update::bundle_of(*executable);
  if (!bundle) return std::unexpected(core::UpdateFailure::NotWritable);
  const auto parent = bundle->parent_path();
  if (parent.empty()) return std::unexpected(core::UpdateFailure::NotWritable);
  const auto& may_write = app_.writable ? app_.writable : update::writable;
  if (!may_write(parent) || !may_write(*bundle)) {
    return std::unexpected(core::UpdateFailure::NotWritable);
  }

  taken->set_timeout(app_.download_limit);
  const auto archive = taken->download();
  if (!archive) return std::unexpected(download_failure(archive.error().kind));
  if (!taken->install(*archive, *bundle, executable->filename().native())) {
    return std::unexpected(core::UpdateFailure::Install);
  }
  return {};
}

}  // namespace velmora::update
