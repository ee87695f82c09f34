// The CLI search and the environment of CLI children. The search remembers nothing: every
// command runs it again, so an installed, moved or removed CLI is what the next command sees.

#include "cli/cli_find.hpp"

#include <limits.h>
#include <sys/stat.h>

#include "cli/cli_process.hpp"
#include "cli/cli_text.hpp"
#include "kit/env.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"

namespace velmora::cli {

namespace {

namespace fs = std::filesystem;

// Symbolic links followed; nothing else (permissions, execute bit) is tested.
bool names_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Path components with repeated separators and inner "." dropped, so that "a//b/./c" and
// "a/b/c" begin alike.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    i = slash + 1;
  }
  return parts;
}

// The pointer file holds one path: a path's worth of bytes, and a newline.
constexpr std::size_t pointer_bytes = PATH_MAX;

// Only a regular file of at most pointer_bytes (links followed), read as kit::read_regular_file
// reads one, so that a FIFO or a device put in its place cannot hold the search (/dev/zero would
// never end): not even opened for reading unless it is a regular file. A longer one is no path.
std::optional<std::string> read_pointer(const fs::path& path) {
  auto read = kit::read_regular_file(path, pointer_bytes);
  if (!read || read->cut || !kit::valid_utf8(read->text)) return std::nullopt;
  return std::move(read->text);
}

// The node form: a node executable under the runtime directory, named by the pointer file, and
// the CLI's JavaScript entry point.
std::optional<std::pair<fs::path, fs::path>> node_form(const fs::path& home,
                                                       const kit::EnvReader& var) {
  const velmora_home::HomeProbe probe{var, path_exists, names_file, false};
  const velmora_home::Roots roots = velmora_home::velmora_roots_with(home, probe);
  const fs::path runtime = roots.state / "runtime";
  const auto pointer = read_pointer(runtime / "current-node");
  if (!pointer) return std::nullopt;
  const std::string_view node = cli::trim(*pointer);
  if (node.find('\0') != std::string_view::npos) return std::nullopt;
  const auto node_parts = components(node);
  const std::string runtime_text = runtime.string();
  const auto runtime_parts = components(runtime_text);
  if (node_parts.size() < runtime_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < runtime_parts.size(); ++i) {
    if (node_parts[i] != runtime_parts[i]) return std::nullopt;
  }
  for (const auto part : node_parts) {
    if (part == "..") return std::nullopt;
  }
  const fs::path node_path{std::string(node)};
  const fs::path entry = roots.data / "cli" / "cli.js";
  if (!names_file(node_path) || !names_file(entry)) return std::nullopt;
  return std::pair{node_path, entry};
}

std::optional<std::string> locale_of(const kit::EnvReader& var) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = var(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> cli_override(bool allowed,
                                                  const std::optional<std::string>& value) {
  if (!allowed || !value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

Env child_env(const std::filesystem::path& home, const std::optional<std::string>& path,
              const std::optional<std::string>& locale) {
  Env envs;
  std::string search = (home / ".local" / "bin").string();
  if (path && !path->empty()) search += ":" + *path;
  envs.emplace_back("PATH", std::move(search));
  bool utf8 = false;
  if (locale) {
    std::string lower = kit::lossy(*locale);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    utf8 = lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  if (!utf8) envs.emplace_back("LC_ALL", "C.UTF-8");
  return envs;
}

std::optional<Found> find_cli_with(const std::filesystem::path& home,
                                   const std::optional<std::string>& path,
                                   const std::optional<std::filesystem::path>& cli_override,
                                   const kit::EnvReader& var) {
  const kit::EnvReader reader = var != nullptr ? var : kit::process_env;
  const auto hit = [&](fs::path program, std::vector<std::string> args) {
    return Found{std::move(program), std::move(args), child_env(home, path, locale_of(reader)),
                 Lookup{home, path, cli_override, var}};
  };
  if (cli_override) return hit(*cli_override, {});
  if (auto node = node_form(home, var)) return hit(node->first, {node->second.string()});
  const fs::path local = home / ".local" / "bin" / "velmora";
  if (names_file(local)) return hit(local, {});
  if (path) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (entry.starts_with('/')) {
        fs::path candidate = fs::path(std::string(entry)) / "velmora";
        if (names_file(candidate)) return hit(std::move(candidate), {});
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::optional<Found> find_cli_with(const Lookup& lookup) {
  return find_cli_with(lookup.home, lookup.path, lookup.cli_override, lookup.var);
}

std::optional<Found> find_cli(const std::filesystem::path& home,
                              const std::optional<std::string>& path,
                              const std::optional<std::filesystem::path>& cli_override) {
  return find_cli_with(home, path, cli_override, kit::process_env);
}

}  // namespace velmora::cli
