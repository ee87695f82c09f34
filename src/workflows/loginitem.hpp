#pragma once
// The login item: the app asks to be started when the user logs in. Here that is an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (~/.config by default).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/env.hpp"

namespace velmora::workflows {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Success, or a failure text for the log. (`register` is a C++ keyword.)
  virtual std::expected<void, std::string> register_() = 0;
};

class SystemLoginItem final : public LoginItem {
 public:
  // The folder is found by the variables that `env` reads (config_home).
  explicit SystemLoginItem(kit::EnvReader env = kit::process_env) : env_(std::move(env)) {}
  // An entry that already exists counts as registered and is left as the user keeps it
  // (Hidden=true included). Otherwise a new entry starting our own executable is written
  // atomically.
  std::expected<void, std::string> register_() override;

 private:
  kit::EnvReader env_;
};

namespace loginitem {

// "Login item not added (error <number>)."
std::string failure_text(int error_number);

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the account's home when
// HOME is unset); empty when neither is known.
std::filesystem::path config_home(const kit::EnvReader& env = kit::process_env);

// The Exec value that starts exe with no arguments, quoted and escaped as desktop entries
// require; EINVAL for an empty path or one with control characters, EILSEQ when not UTF-8.
std::expected<std::string, int> exec_value(std::string_view exe);

// Registers exe under <config>/autostart/<bundle_id>.desktop unless that entry exists; an error
// number on failure.
std::expected<void, int> register_entry(const std::filesystem::path& config,
                                        std::string_view bundle_id, std::string_view exe);

}  // namespace loginitem
}  // namespace velmora::workflows
