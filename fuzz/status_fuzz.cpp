// The status reader on arbitrary lines: it must never crash, whatever it accepts must be one
// JSON object whose values agree with the strict parse of the same text, and the menu made from
// it must be one whose every label the tray can draw. The same bytes also go through the Action
// reader, through the view writer as a line of a view, whose output must stay valid JSON, and
// through the tray's label function, whose output must be drawable and stay as it is.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/model.hpp"
#include "core/types_json.hpp"
#include "drawable.hpp"
#include "kit/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_text(const nlohmann::json& object, const char* key,
               const std::optional<std::string>& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return !field;
  return field && it->is_string() && it->get_ref<const std::string&>() == *field;
}

void agree_with_plain_parse(std::string_view text, const velmora::core::DialStatus& status) {
  // A repeated key inside a skipped value reads, but has no value to compare with.
  const auto parsed = velmora::kit::json::parse(text);
  if (!parsed) return;
  const auto& plain = *parsed;
  check(plain.is_object());
  check(plain.at("attached").is_boolean() && plain.at("attached") == status.attached);
  for (const auto& [key, field] :
       {std::pair{"updating", &status.updating}, std::pair{"fw", &status.fw},
        std::pair{"hw", &status.hw}, std::pair{"board", &status.board},
        std::pair{"problem", &status.problem}}) {
    check(same_text(plain, key, *field));
  }
  const auto muted = plain.find("muted");
  check(muted == plain.end() || muted->is_null() ? !status.muted
                                                 : status.muted && *muted == *status.muted);
  const auto notify = plain.find("notify");
  auto expected = velmora::core::NotifyMode::Unknown;
  if (notify != plain.end() && *notify == "full") expected = velmora::core::NotifyMode::Full;
  if (notify != plain.end() && *notify == "you") expected = velmora::core::NotifyMode::You;
  check(status.notify == expected);
}

void menu_is_drawable(const velmora::core::DialStatus& status) {
  velmora::core::Model model;
  model.cli_state = velmora::core::CliState::Ready;
  model.outcome = velmora::core::ServiceState::Running;
  model.chatgpt_installed = true;
  model.status = status;
  for (const auto& label : velmora::testing::menu_labels(velmora::core::model::menu(model))) {
    check(velmora::testing::drawable(velmora::testing::shown(label)));
  }
}

void label(std::string_view text) {
  const std::string shown = velmora::testing::shown(text);
  check(velmora::testing::drawable(shown) && velmora::testing::shown(shown) == shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto status = velmora::core::read_status(text)) {
    agree_with_plain_parse(text, *status);
    menu_is_drawable(*status);
  }
  label(text);

  if (const auto action = velmora::core::read_action_text(text)) {
    check(velmora::kit::json::parse(text) == velmora::core::action_name(*action));
  }

  const auto written = velmora::core::write_view(velmora::core::View{
      {std::string(text), "x"}, velmora::core::Screen::SignIn, velmora::core::Phase::Failed});
  check(nlohmann::json::accept(written));
  return 0;
}
