#pragma once
// The simulated companion CLI: shared pieces of its commands.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_sim {

using Json = nlohmann::ordered_json;  // keys stay in the order written

// The scenario file, or an empty object when there is none.
struct Scenario {
  Json root = Json::object();
  std::string path;  // empty without a file
};

// Writes all of it to a descriptor, retrying short writes. False once the other end is gone.
bool write_all(int fd, std::string_view bytes);
void out_line(std::string_view text);
void err_line(std::string_view text);

// Appends one JSON record to the record file (when recording), in one write.
void record(const Json& entry);

// A real zip file with the given members (name, contents). False with a reason on failure.
bool write_zip(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& files, std::string& error);

}  // namespace velmora_sim
