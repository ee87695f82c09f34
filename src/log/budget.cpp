#include "log/budget.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace velmora::log {

namespace {

// What a line costs besides its text: the stamp "YYYY-MM-DDTHH:MM:SSZ", a space, a line feed.
constexpr std::uint64_t line_overhead = 22;
// Keeps the arithmetic of a balance within a signed 64-bit number, overdrawn by a line too.
constexpr std::uint64_t largest = std::uint64_t{1} << 61;

AreaLimits clamped(AreaLimits limits) {
  limits.burst = std::min(limits.burst, largest);
  limits.per_second = std::min(limits.per_second, largest);
  limits.per_day = std::min(limits.per_day, largest);
  return limits;
}

std::uint64_t cost(std::string_view text) { return text.size() + line_overhead; }

// "menu: 1 line was left out", "menu: 51234 lines were left out"; the lines without an area of
// their own are "other lines" under the log's own area.
std::string left_out_line(std::string_view area, std::uint64_t count) {
  std::string out(area.empty() ? "log" : area);
  out += ": ";
  out += std::to_string(count);
  out += area.empty() ? " other" : "";
  out += count == 1 ? " line was left out" : " lines were left out";
  return out;
}

std::string day_used_line(std::string_view area, std::uint64_t per_day) {
  std::string out(area.empty() ? "log: other lines" : std::string(area) + ": these lines");
  out += " reached " + size_words(per_day) + " today; later ones are left out until the next day";
  return out;
}

}  // namespace

std::string_view area_of(std::string_view text) {
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos || colon > max_area) {
    return {};
  }
  return text.substr(0, colon);
}

std::string size_words(std::uint64_t bytes) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  char figure[64];
  std::to_chars_result written{};
  if (bytes < mib) {
    written = std::to_chars(figure, figure + sizeof figure, bytes);
  } else if (bytes % mib == 0) {
    written = std::to_chars(figure, figure + sizeof figure, bytes / mib);
  } else {
    written = std::to_chars(figure, figure + sizeof figure, static_cast<double>(bytes) / mib,
                            std::chars_format::fixed);
  }
  std::string out(figure, written.ptr);
  out.append(bytes < mib ? " bytes" : " MiB");
  return out;
}

AreaBudgets::AreaBudgets(AreaLimits limits) : limits_(clamped(limits)) {}

AreaBudgets::Entry& AreaBudgets::entry(std::string_view area, std::uint64_t now) {
  auto found = buckets_.find(area);
  if (found == buckets_.end()) {
    // Beyond the last tracked area, a new one shares the budget of the lines without one, which
    // always has its place.
    if (buckets_.size() >= max_areas - 1) {
      area = {};
    }
    found = buckets_.find(area);
    if (found == buckets_.end()) {
      Bucket fresh;
      fresh.balance = static_cast<std::int64_t>(limits_.burst);
      fresh.last = now;
      found = buckets_.emplace(std::string(area), fresh).first;
    }
  }
  return *found;
}

void AreaBudgets::refill(Bucket& bucket, std::uint64_t now) const {
  const auto burst = static_cast<std::int64_t>(limits_.burst);
  if (now > bucket.last && bucket.balance < burst) {
    // The room is below 2^63: the balance is at most 2^61 and overdrawn by at most as much.
    const auto room = static_cast<std::uint64_t>(burst - bucket.balance);
    const std::uint64_t elapsed = now - bucket.last;
    const bool fills = limits_.per_second != 0 && elapsed >= room / limits_.per_second + 1;
    bucket.balance =
        fills
            ? burst
            : std::min<std::int64_t>(
                  burst, bucket.balance + static_cast<std::int64_t>(elapsed * limits_.per_second));
  }
  // Also when the clock stepped back: the refill goes on from the new time.
  bucket.last = now;
}

AreaBudgets::Verdict AreaBudgets::admit(std::string_view text, std::uint64_t now,
                                        std::uint64_t extra) {
  auto& [area, counted] = entry(area_of(text), now);
  refill(counted, now);
  if (counted.balance <= 0) {
    ++counted.left_out;
    return {};
  }
  if (counted.used >= limits_.per_day) {
    ++counted.left_out;
    if (counted.day_told) {
      return {};
    }
    counted.day_told = true;
    return {.write = false, .first = day_used_line(area, limits_.per_day)};
  }
  Verdict verdict{.write = true, .first = {}};
  std::uint64_t spent = cost(text) + std::min(extra, largest);
  if (counted.left_out != 0) {
    verdict.first = left_out_line(area, counted.left_out);
    counted.left_out = 0;
    spent += cost(verdict.first);
  }
  counted.balance -= static_cast<std::int64_t>(std::min(spent, largest));
  counted.used += spent;
  return verdict;
}

std::vector<std::string> AreaBudgets::take_left_out() {
  std::vector<std::string> lines;
  for (auto& [area, bucket] : buckets_) {
    if (bucket.left_out != 0)
      lines.push_back(left_out_line(area, std::exchange(bucket.left_out, 0)));
  }
  return lines;
}

void AreaBudgets::new_day() {
  std::erase_if(buckets_, [](const auto& entry) { return entry.second.left_out == 0; });
  for (auto& [area, bucket] : buckets_) {
    bucket.balance = static_cast<std::int64_t>(limits_.burst);
    bucket.used = 0;
    bucket.day_told = false;
  }
}

}  // namespace velmora::log
