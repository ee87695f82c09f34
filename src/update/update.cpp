/*
 * Implements the app side of updating. system builds a SystemUpdater from Settings. check runs the
 * helper's check job and stores a newer release as pending. install takes that pending release,
 * derives the bundle folder from the executable path, requires the bundle and its parent to be
 * writable, then runs the helper's install job. Both jobs go through run_helper and turn the
 * helper's last reply into a core::UpdateFailure. The pending release is shared between calls
 * under pending_lock_, and install empties it whether it succeeds or not, so each install needs a
 * check first.
 */
#include "update/update.hpp"

#include <unistd.h>

#include <vector>

#include "kit/overloaded.hpp"
#include "kit/text.hpp"
#include "update/bundle_swap.hpp"
#include "update/helper_client.hpp"

namespace velmora::update {

std::shared_ptr<AppUpdater> system(const Settings& app, std::shared_ptr<kit::Log> log) {
  // An exact "0.0.0" version gets no updater at all, so callers receive a null pointer in that
  // case.
  if (app.version == "0.0.0") return nullptr;
  return std::make_shared<SystemUpdater>(app, std::move(log));
}

std::optional<std::string> plain_version(std::string_view text) {
  // "1.20.3" is returned as is; "1.2", "1.2.x" and "1.2.123456" are refused. The 5-digit cap keeps
  // each part below 100000.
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
  // A trailing slash yields an empty component and "./" yields ".". Both are skipped, so
  // "/A.app/./Contents/MacOS/x" still matches.
  for (const auto& part : executable) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.size() < 4) return std::nullopt;
  const std::size_t n = parts.size();
  // For "/Apps/X.app/Contents/MacOS/x" the parts are "/", "Apps", "X.app", "Contents", "MacOS",
  // "x" (n = 6). The loop below joins parts 0 to 2 into "/Apps/X.app".
  if (parts[n - 2] != "MacOS" || parts[n - 3] != "Contents") return std::nullopt;
  if (parts[n - 4].extension() != ".app") return std::nullopt;
  std::filesystem::path bundle;
  for (std::size_t i = 0; i + 3 < n; ++i) bundle /= parts[i];
  return bundle;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  // When the link cannot be read, the error code makes the result none instead of an exception.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

bool writable(const std::filesystem::path& path) {
  const auto& text = path.native();
  // An embedded NUL would cut the C string short and check a different path, so such paths are
  // refused first, as is an empty one.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  return ::access(text.c_str(), W_OK) == 0;
}

namespace {

// Only the kind of a download error reaches the core.
core::UpdateFailure download_failure(updater::ErrorKind kind) {
  // The signature kinds become Signature and every other kind becomes Download, Install included,
  // which is why install checks for Install before calling this.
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

// Lines of the helper go nowhere when the app gave no log.
class NoLog final : public kit::Log {
 public:
  // Discards every line, so run_helper can always hand helper::run a log reference.
  void line(std::string_view) override {}
};

std::int64_t milliseconds(std::chrono::milliseconds span) { return span.count(); }

}  // namespace

updater::Config SystemUpdater::config() const {
  return updater::Config{
      .endpoint = app_.endpoint,
      .pubkey = app_.pubkey,
      .require_signed_version = app_.require_signed_version,
      .current_version = app_.version,
      .ca_file = app_.ca_file,
      .max_manifest_bytes = app_.max_manifest_bytes,
      .max_archive_bytes = app_.max_archive_bytes,
      .unpack_limits = app_.unpack_limits,
  };
}

namespace {

helper::Ended run_helper(const helper::Job& job, const Settings& app, kit::Log* log,
                         std::chrono::milliseconds limit) {
  // Declared here so it outlives helper::run, which receives a reference to it when the app gave
  // no log.
  NoLog no_log;
  // Settings.helper overrides the program; the limit passed in bounds the run, and grace and the
  // unpack limit come from Settings.
  const helper::Run how{
      .program = app.helper ? *app.helper : helper::program_beside_self(),
      .limit = limit,
      .grace = app.helper_grace,
      .unpack_limit = app.unpack_limit,
      .area = "update: ",
  };
  return helper::run(job, how, log ? *log : no_log);
}

}  // namespace

std::expected<std::optional<std::string>, core::UpdateFailure> SystemUpdater::check() {
  // A limit the helper would refuse is refused here, as the updater refuses it.
  if (app_.check_limit.count() <= 0) return std::unexpected(core::UpdateFailure::Check);
  // The job carries the limit in milliseconds for the helper's own updater, and the same limit
  // bounds the helper run.
  const auto ended = run_helper(helper::Check{config(), milliseconds(app_.check_limit)}, app_,
                                log_.get(), app_.check_limit);
  // No reply, a Failed reply or any other message all become a Check failure; the helper's failure
  // detail is not passed on.
  const auto* found = ended.last ? std::get_if<helper::Found>(&*ended.last) : nullptr;
  if (!found) return std::unexpected(core::UpdateFailure::Check);
  // Nothing newer: a release pending from an earlier check is dropped, so a later install fails
  // with Check.
  if (!found->release) {
    const std::lock_guard lock(pending_lock_);
    pending_.reset();
    return std::nullopt;
  }
  // A version the core could not compare is refused; an update found earlier stays pending.
  auto version = update::plain_version(found->release->version);
  if (!version) return std::unexpected(core::UpdateFailure::Check);
  {
    const std::lock_guard lock(pending_lock_);
    // A newer answer replaces any release an earlier check left pending.
    pending_ = *found->release;
  }
  return version;
}

std::expected<void, core::UpdateFailure> SystemUpdater::install() {
  std::optional<updater::Release> taken;
  {
    const std::lock_guard lock(pending_lock_);
    // Swapping under the lock empties pending_, so concurrent installs cannot both take the same
    // release, and any install, failed or not, needs a new check.
    taken.swap(pending_);
  }
  if (!taken) return std::unexpected(core::UpdateFailure::Check);

  const auto executable = app_.executable ? app_.executable() : update::running_executable();
  if (!executable) return std::unexpected(core::UpdateFailure::NotWritable);
  const auto bundle = update::bundle_of(*executable);
  if (!bundle) return std::unexpected(core::UpdateFailure::NotWritable);
  // A bundle from a relative path such as "X.app/Contents/MacOS/x" is "X.app", whose parent is
  // empty and refused. The parent must be writable as well as the bundle itself.
  const auto parent = bundle->parent_path();
  if (parent.empty()) return std::unexpected(core::UpdateFailure::NotWritable);
  const auto& may_write = app_.writable ? app_.writable : update::writable;
  if (!may_write(parent) || !may_write(*bundle)) {
    return std::unexpected(core::UpdateFailure::NotWritable);
  }
  // This test runs after the release was taken, so a non-positive limit still empties the pending
  // release.
  if (app_.download_limit.count() <= 0) return std::unexpected(core::UpdateFailure::Download);

  // The helper gets the bundle as a full path string but only the executable's file name.
  const auto ended =
      run_helper(helper::Install{config(), std::move(*taken), milliseconds(app_.download_limit),
                                 bundle->string(), executable->filename().string()},
                 app_, log_.get(), app_.download_limit);
  if (ended.last) {
    if (std::holds_alternative<helper::Done>(*ended.last)) return {};
    if (const auto* failed = std::get_if<helper::Failed>(&*ended.last)) {
      const auto kind = helper::kind_of(failed->kind);
      // Install means the swap itself failed; an unknown kind name is read as Network, which
      // becomes Download.
      if (kind == updater::ErrorKind::Install) return std::unexpected(core::UpdateFailure::Install);
      return std::unexpected(download_failure(kind.value_or(updater::ErrorKind::Network)));
    }
  }
  // The helper failed the job itself (it ended, hung or answered nonsense): the failure is the
  // phase's it was in, and what it left beside the bundle goes.
  bundle_swap::clear_staging(*bundle);
  return std::unexpected(ended.unpacking ? core::UpdateFailure::Install
                                         : core::UpdateFailure::Download);
}

}  // namespace velmora::update
