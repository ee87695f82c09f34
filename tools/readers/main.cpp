// Reads each line of standard input with the status reader ("readers status") or the saved-state
// reader ("readers saved") and writes what it gave, one line each, so that the readers can be
// compared with other implementations.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types.hpp"

namespace {

using velmora::DialStatus;
using velmora::NotifyMode;

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string_view notify_name(NotifyMode mode) {
  switch (mode) {
    case NotifyMode::Full: return "full";
    case NotifyMode::You: return "you";
    case NotifyMode::Unknown: return "unknown";
  }
  return "unknown";
}

std::string status_json(const DialStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["attached"] = status.attached;
  out["updating"] = text_or_null(status.updating);
  out["fw"] = text_or_null(status.fw);
  out["hw"] = text_or_null(status.hw);
  out["board"] = text_or_null(status.board);
  out["problem"] = text_or_null(status.problem);
  out["muted"] = status.muted ? nlohmann::ordered_json(*status.muted)
                              : nlohmann::ordered_json(nullptr);
  out["notify"] = notify_name(status.notify);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "status" && mode != "saved") {
    std::cerr << "usage: readers status|saved < lines\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "status") {
      const auto status = velmora::read_status(line);
      std::cout << (status ? status_json(*status) : "not-a-status") << '\n';
    } else {
      const auto saved = velmora::read_saved(line);
      std::cout << (saved ? velmora::write_saved(*saved) : "error") << '\n';
    }
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
