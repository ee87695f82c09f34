#pragma once
// What the tray menu and the About credits are drawn from, and the pure functions that draw
// them: the whole menu as data, one log line for a menu, and the credits text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/keepalive.hpp"
#include "core/types.hpp"

namespace velmora::core {

enum class CliState : std::uint8_t { Ready, Installing, InstallFailed, Missing };

enum class SignInState : std::uint8_t { No, Yes, Unknown };

struct UpdateState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Installing {
    bool operator==(const Installing&) const = default;
  };
  // Found but not installable here: the menu offers the device page.
  struct Available {
    std::string version;
    bool operator==(const Available&) const = default;
  };
  std::variant<Idle, Installing, Available> value;
  bool operator==(const UpdateState&) const = default;
};

struct LogsState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Exporting {
    bool operator==(const Exporting&) const = default;
  };
  // The path text to show.
  struct Saved {
    std::string shown;
    bool operator==(const Saved&) const = default;
  };
  struct Failed {
    ExportFailure failure;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Idle, Exporting, Saved, Failed> value;
  bool operator==(const LogsState&) const = default;
};

struct Model {
  std::optional<std::string> cli_version;
  std::optional<DialStatus> status;
  UpdateState update_state;
  LogsState logs_state;
  Saved saved;
  bool desktop_installed = false;
  bool ax_trusted = false;
  bool chatgpt_installed = false;
  bool follow_wanted = false;
  SignInState signed_in_state = SignInState::Unknown;
  CliState cli_state = CliState::Missing;
  // Copy of the keep-alive judgement, refreshed before every menu build.
  ServiceState outcome = ServiceState::Starting;
  bool operator==(const Model&) const = default;
};

namespace model {

std::string dial_line(const Model& model);
std::vector<MenuItem> menu(const Model& model);
std::string menu_log(std::span<const MenuItem> items);
std::optional<std::string> about_credits(const Model& model);

}  // namespace model
}  // namespace velmora::core
