#pragma once
// Log export through the companion CLI ("logs export --json"), the strict reading of its
// answer, the path text shown to the user and the opener's arguments that reveal the file.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cli/cli_types.hpp"
#include "core/types.hpp"

namespace velmora::workflows::logs {

inline constexpr auto export_limit = std::chrono::seconds(60);
inline constexpr std::size_t max_path_bytes = 1024;

// Runs the export with its 60 s limit, reads the answer and makes the text to show.
// (Named so because "export" is a C++ keyword.)
std::expected<core::ExportedLogs, core::ExportFailure> export_logs(
    const cli::Cli& cli, const std::filesystem::path& home);
std::expected<core::ExportedLogs, core::ExportFailure> export_within(
    const cli::Cli& cli, const std::filesystem::path& home, cli::Duration within);

// The exported file's path from the run's output, or why there is none.
std::expected<std::string, core::ExportFailure> parse(const cli::Output& output);

// "velmora-logs-" 8 digits "-" 4 digits ".zip".
bool export_name(std::string_view name);

// The path with the home folder (whole components) shown as "~"; otherwise unchanged.
std::string shown(std::string_view path, const std::filesystem::path& home);

}  // namespace velmora::workflows::logs
