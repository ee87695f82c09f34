#pragma once
// Self-update: the app's side of the update component. `check` looks for a newer release and
// keeps it pending; `install` downloads, verifies and puts the pending release in place of the
// running bundle. The network, signature and archive work runs in the update helper
// (velmora-update, update/helper_client.hpp), one run per check or install; only the helper's
// troubles are logged here. Nothing here restarts the app.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "kit/log_clock.hpp"
#include "update/updater.hpp"
#include "velmora/config.hpp"

namespace velmora::update {

// Used from the runner's worker threads; implementations are safe to share between threads.
class AppUpdater {
 public:
  virtual ~AppUpdater() = default;
  // The version of an update that may be installed now, none when there is none.
  virtual std::expected<std::optional<std::string>, core::UpdateFailure> check() = 0;
  virtual std::expected<void, core::UpdateFailure> install() = 0;
};

// The application as the updater sees it: its own version and the update component's settings
// (build-time configuration), plus what tests replace: the trusted CA bundle, the time limits,
// the size caps, where the running executable is and whether a folder may be written.
struct Settings {
  std::string version = config::version;
  std::string endpoint = config::update_endpoint;
  std::string pubkey = config::update_pubkey;
  bool require_signed_version = config::update_require_signed_version;
  std::optional<std::string> ca_file;
  std::chrono::milliseconds check_limit = std::chrono::seconds(30);
  std::chrono::milliseconds download_limit = std::chrono::seconds(300);
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_archive_bytes = std::size_t{256} << 20;
  bundle_swap::Limits unpack_limits = {};
  std::function<std::optional<std::filesystem::path>()> executable;  // empty: the running one
  std::function<bool(const std::filesystem::path&)> writable;        // empty: `update::writable`
  // The update helper; none: velmora-update beside the running executable.
  std::optional<std::filesystem::path> helper;
  // Beyond a job's limit, for the helper's start and end; and the limit of an install's unpacking.
  std::chrono::milliseconds helper_grace = std::chrono::seconds(10);
  std::chrono::milliseconds unpack_limit = std::chrono::seconds(300);
};

// None when the application's version is exactly "0.0.0". The helper's troubles go to the log
// (none: nowhere).
std::shared_ptr<AppUpdater> system(const Settings& app, std::shared_ptr<kit::Log> log = nullptr);

// A copy of the text when it is three "."-separated parts of 1 to 5 ASCII digits each.
std::optional<std::string> plain_version(std::string_view text);

// The folder "X.app" in ".../X.app/Contents/MacOS/<executable>", or none.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// The running executable's path (/proc/self/exe), or none.
std::optional<std::filesystem::path> running_executable();

// Whether this process may write the folder (access with the write mode); false for a path the
// system cannot take (an embedded NUL).
bool writable(const std::filesystem::path& path);

class SystemUpdater final : public AppUpdater {
 public:
  SystemUpdater(update::Settings app, std::shared_ptr<kit::Log> log)
      : app_(std::move(app)), log_(std::move(log)) {}
  std::expected<std::optional<std::string>, core::UpdateFailure> check() override;
  std::expected<void, core::UpdateFailure> install() override;

 private:
  updater::Config config() const;
  update::Settings app_;
  std::shared_ptr<kit::Log> log_;
  // Held only to put in or take out the update, never during network work.
  std::mutex pending_lock_;
  std::optional<updater::Release> pending_;
};

}  // namespace velmora::update
