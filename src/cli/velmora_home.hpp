#pragma once
// Where the companion CLI keeps its files under the user's home: the product home and the two
// roots (data, state) that the node form of the CLI search reads.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/env.hpp"

namespace velmora::cli {

namespace velmora_home {

struct Roots {
  std::filesystem::path data;   // holds cli/cli.js
  std::filesystem::path state;  // holds runtime/current-node
  bool operator==(const Roots&) const = default;
};

// What the roots may ask of the outside world. Both predicates follow symbolic links.
struct HomeProbe {
  kit::EnvReader var;
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<bool(const std::filesystem::path&)> is_file;
  bool xdg = false;  // the XDG layout may be chosen
};

// home/.velmora
std::filesystem::path product_home(const std::filesystem::path& home);

// With xdg false (how the CLI search calls it) both roots are the product home and the probe
// is not consulted at all.
Roots velmora_roots_with(const std::filesystem::path& home, const HomeProbe& probe);

// The variable's value when set, non-empty and absolute, else home/.local/<sub>; then
// "velmora" below it.
std::filesystem::path xdg_root(const std::filesystem::path& home, std::string_view variable,
                               std::string_view sub, const kit::EnvReader& var);

}  // namespace velmora_home
}  // namespace velmora::cli
