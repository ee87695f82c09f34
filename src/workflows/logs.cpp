/*
 * Asks the companion CLI to export its logs and accepts only a strict answer: the last stdout line
 * must be a JSON object with exactly one string "path". That path must be absolute, within
 * max_path_bytes, free of control characters and end in an export file name. export_within runs
 * the command, parse judges the output and shown builds the display text with the home folder as
 * "~"; export_logs only fixes the 60 s limit.
 */
#include "workflows/logs.hpp"

#include <array>

#include "cli/json_line.hpp"
#include "kit/text.hpp"

namespace velmora::workflows::logs {

namespace {

constexpr std::string_view name_prefix = "velmora-logs-";

bool digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::expected<core::ExportedLogs, core::ExportFailure> export_logs(
    const cli::Cli& cli, const std::filesystem::path& home) {
  return export_within(cli, home, export_limit);
}

std::expected<core::ExportedLogs, core::ExportFailure> export_within(
    const cli::Cli& cli, const std::filesystem::path& home, cli::Duration within) {
  const auto output = cli.run({"logs", "export", "--json"}, within);
  if (!output) return std::unexpected(core::ExportFailure::NoAnswer);
  auto path = parse(*output);
  if (!path) return std::unexpected(path.error());
  std::string text = shown(*path, home);
  return core::ExportedLogs{std::move(*path), std::move(text)};
}

std::expected<std::string, core::ExportFailure> parse(const cli::Output& output) {
  // A timeout wins over any output the run still produced, so a partial answer is never read as a
  // path.
  if (output.timed_out) return std::unexpected(core::ExportFailure::TimedOut);
  const auto lines = kit::split_lines(output.stdout_text);
  if (lines.empty()) return std::unexpected(core::ExportFailure::NoAnswer);
  if (output.code != 0) return std::unexpected(core::ExportFailure::NoAnswer);
  // Only the last line counts, so earlier progress text on standard output does not disturb the
  // answer.
  const std::string_view last = lines.back();
  if (last.size() > cli::max_line_bytes) return std::unexpected(core::ExportFailure::NoAnswer);
  static constexpr std::array<std::string_view, 1> keys = {"path"};
  const auto fields = cli::json_line::read_object(last, keys);
  if (!fields) return std::unexpected(core::ExportFailure::NoAnswer);
  // A "path" given twice names no one file: which of them the CLI meant is not knowable.
  const auto& value = fields->values[0];
  if (fields->counts[0] != 1 || !value || value->kind != cli::json_line::Kind::String) {
    return std::unexpected(core::ExportFailure::NoFile);
  }
  const std::string& path = value->text;
  if (kit::has_control_or_line_separator(path) || path.size() > max_path_bytes ||
      !path.starts_with('/') || !export_name(std::string_view(path).substr(path.rfind('/') + 1))) {
    return std::unexpected(core::ExportFailure::NoFile);
  }
  return path;
}

bool export_name(std::string_view name) {
  // velmora-logs-YYYYMMDD-HHMM.zip
  if (name.size() != 30 || !name.starts_with(name_prefix) || !name.ends_with(".zip")) return false;
  const std::string_view stamp = name.substr(name_prefix.size(), 13);
  return digits(stamp.substr(0, 8)) && stamp[8] == '-' && digits(stamp.substr(9, 4));
}

std::string shown(std::string_view path, const std::filesystem::path& home) {
  std::string_view base = home.native();
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  if (base == "/") base = "";
  const bool under = !home.empty() && path.starts_with(base) &&
                     (path.size() == base.size() || path[base.size()] == '/');
  if (!under) return kit::lossy(path);
  return "~" + kit::lossy(path.substr(base.size()));
}

}  // namespace velmora::workflows::logs
