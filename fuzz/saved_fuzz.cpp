// The saved-state reader on arbitrary text: it must never crash, whatever it accepts must be
// JSON, and a record it read must survive the writer and the reader unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/types_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto saved = velmora::core::read_saved(text);
  if (!saved) return 0;
  if (!nlohmann::json::accept(text)) std::abort();
  const auto written = velmora::core::write_saved(*saved);
  const auto again = velmora::core::read_saved(written);
  if (!again || *again != *saved || velmora::core::write_saved(*again) != written) std::abort();
  return 0;
}
