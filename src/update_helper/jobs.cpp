/*
 * Runs one decoded helper job and reports each outcome through Say. check and install both build
 * an Updater from the job's config and millisecond limit. check answers Found with or without a
 * release. install downloads and verifies the job's release, says Unpacking, installs it, then
 * says Done. script downloads the install script. Any failure ends the job with a single Failed
 * reply.
 */
#include "update_helper/jobs.hpp"

#include <chrono>

#include "kit/overloaded.hpp"
#include "update/updater.hpp"
#include "update_helper/script_download.hpp"

namespace velmora::update_helper {
namespace {

namespace helper = update::helper;
namespace updater = update::updater;

// Updater errors are named by their kind's text.
helper::Failed failed(const updater::Error& error) {
  return helper::Failed{std::string(helper::kind_name(error.kind)), error.detail, false};
}

void check(const helper::Check& job, const Say& say) {
  const auto made = updater::Updater::make(job.config, std::chrono::milliseconds(job.limit_ms));
  if (!made) return say(failed(made.error()));
  const auto found = made->check();
  if (!found) return say(failed(found.error()));
  // An empty Found means the manifest offered nothing newer.
  if (!*found) return say(helper::Found{});
  say(helper::Found{(*found)->release()});
}

void install(const helper::Install& job, const Say& say) {
  const auto made = updater::Updater::make(job.config, std::chrono::milliseconds(job.limit_ms));
  if (!made) return say(failed(made.error()));
  // No new check runs here; the release comes from the job, as an earlier check found it.
  const auto update = made->update_of(job.release);
  const auto archive = update.download();
  if (!archive) return say(failed(archive.error()));
  // Unpacking is sent only after the archive has downloaded and verified.
  say(helper::Unpacking{});
  if (auto installed = update.install(*archive, job.bundle, job.executable); !installed) {
    return say(failed(installed.error()));
  }
  say(helper::Done{});
}

void script(const helper::Script& job, const Say& say) {
  const auto fetched =
      download_script(job.url, job.ca_file, job.file, std::chrono::milliseconds(job.limit_ms));
  if (!fetched) {
    // Script failures are all named "download", and keep whether the time limit ran out.
    return say(helper::Failed{"download", fetched.error().detail, fetched.error().timed_out});
  }
  say(helper::Done{});
}

}  // namespace

void run(const helper::Job& job, const Say& say) {
  std::visit(kit::Overloaded{
                 [&](const helper::Check& c) { check(c, say); },
                 [&](const helper::Install& i) { install(i, say); },
                 [&](const helper::Script& s) { script(s, say); },
             },
             job);
}

}  // namespace velmora::update_helper
