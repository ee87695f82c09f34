/*
 * Resolves the CLI's data and state roots. With xdg off, both are home/.velmora. Otherwise the XDG
 * roots win, unless home/.velmora exists and the XDG data root has no .velmora-root file, in which
 * case both roots fall back to home/.velmora.
 */
#include "cli/velmora_home.hpp"

namespace velmora::cli::velmora_home {

std::filesystem::path product_home(const std::filesystem::path& home) { return home / ".velmora"; }

std::filesystem::path xdg_root(const std::filesystem::path& home, std::string_view variable,
                               std::string_view sub, const kit::EnvReader& var) {
  // A missing reader counts as an unset variable. A relative value such as "tmp/x" is ignored and
  // home/.local/<sub> is used instead.
  std::optional<std::string> value = var ? var(variable) : std::nullopt;
  std::filesystem::path base;
  if (value && !value->empty() && value->front() == '/') {
    base = *value;
  } else {
    base = home / ".local" / std::string(sub);
  }
  return base / "velmora";
}

Roots velmora_roots_with(const std::filesystem::path& home, const HomeProbe& probe) {
  const std::filesystem::path product = product_home(home);
  if (!probe.xdg) return Roots{product, product};
  std::filesystem::path data = xdg_root(home, "XDG_DATA_HOME", "share", probe.var);
  const bool marked = probe.is_file && probe.is_file(data / ".velmora-root");
  if (!marked && probe.exists && probe.exists(product)) return Roots{product, product};
  std::filesystem::path state = xdg_root(home, "XDG_STATE_HOME", "state", probe.var);
  return Roots{std::move(data), std::move(state)};
}

}  // namespace velmora::cli::velmora_home
