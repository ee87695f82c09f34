#pragma once
// Self-update: the app's side of the update component. `check` looks for a newer release and
// keeps it pending; `install` downloads, verifies and puts the pending release in place of the
// running bundle. Nothing here writes to the log or restarts the app.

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
};

// None when the application's version is exactly "0.0.0".
std::shared_ptr<AppUpdater> system(const Settings& app);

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
  explicit SystemUpdater(update::Settings app) : app_(std::move(app)) {}
  std::expected<std::optional<std::string>, core::UpdateFailure> check() override;
  std::expected<void, core::UpdateFailure> install() override;

 private:
  update::Settings app_;
  // Held only to put in or take out the update, never during network work.
  std::mutex pending_lock_;
  std::optional<updater::Update> pending_;
};

}  // namespace velmora::update
