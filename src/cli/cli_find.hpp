#pragma once
// Where the companion CLI is: a fresh search for every command, and the environment it runs in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_types.hpp"
#include "cli/velmora_home.hpp"
#include "kit/env.hpp"

namespace velmora::cli {

// The inputs of one CLI search, fixed at start-up.
struct Lookup {
  std::filesystem::path home;
  std::optional<std::string> path;  // PATH at start-up; absent when unset
  std::optional<std::filesystem::path> cli_override;
  kit::EnvReader var;  // null: the process's environment
};

// What a successful search found.
struct Found {
  std::filesystem::path program;
  std::vector<std::string> args;  // empty, or the single path of cli.js
  cli::Env envs;                  // set on top of the inherited environment
  Lookup lookup;
};

std::optional<Found> find_cli_with(const std::filesystem::path& home,
                                   const std::optional<std::string>& path,
                                   const std::optional<std::filesystem::path>& cli_override,
                                   const kit::EnvReader& var);

// The same search with the inputs kept in a Lookup.
std::optional<Found> find_cli_with(const Lookup& lookup);

// find_cli_with reading the app's own environment.
std::optional<Found> find_cli(const std::filesystem::path& home,
                              const std::optional<std::string>& path,
                              const std::optional<std::filesystem::path>& cli_override);

// The value when allowed and present and non-empty; start-up passes allowed = false.
std::optional<std::filesystem::path> cli_override(bool allowed,
                                                  const std::optional<std::string>& value);

// PATH with the user-local bin directory first; LC_ALL=C.UTF-8 unless the locale is UTF-8.
Env child_env(const std::filesystem::path& home, const std::optional<std::string>& path,
              const std::optional<std::string>& locale);

}  // namespace velmora::cli
