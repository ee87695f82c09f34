// Reads each line of standard input with the status reader ("readers status") or the saved-state
// reader ("readers saved") and writes what it gave, one line each, so that the readers can be
// compared with other implementations.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "lines.hpp"

namespace {

using velmora::core::DialStatus;

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string status_json(const DialStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["attached"] = status.attached;
  out["updating"] = text_or_null(status.updating);
  out["fw"] = text_or_null(status.fw);
  out["hw"] = text_or_null(status.hw);
  out["board"] = text_or_null(status.board);
  out["problem"] = text_or_null(status.problem);
  out["muted"] =
      status.muted ? nlohmann::ordered_json(*status.muted) : nlohmann::ordered_json(nullptr);
  out["notify"] = velmora::kit::name_of(velmora::core::notify_names, status.notify);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "status" && mode != "saved") {
    return velmora::tools::usage(argc > 1 ? argv[1] : "", "readers status|saved < lines");
  }
  if (mode == "status") {
    return velmora::tools::each_line("readers", [](std::string_view line, std::string& out) {
      const auto status = velmora::core::read_status(line);
      out += status ? status_json(*status) : "not-a-status";
      out += '\n';
    });
  }
  return velmora::tools::each_line("readers", [](std::string_view line, std::string& out) {
    const auto saved = velmora::core::read_saved(line);
    out += saved ? velmora::core::write_saved(*saved) : "error";
    out += '\n';
  });
}
