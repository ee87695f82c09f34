#pragma once
// A budget per area of the log, so that a flood of one kind of line cannot crowd out the others,
// as journald limits each source. The area of a line is the text before its first ": " ("menu",
// "state", a CLI command's label such as "velmora hardware watch --json"). Each area has a balance
// of bytes that refills with time, and a share of each UTC day; lines beyond either are counted,
// not written. When the area may write again, one line first says how many were left out.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::log {

// What one area may write. The balance starts full at `burst`, each line costs the bytes of
// its text as given and 22 more (stamp, space, line feed), and the balance grows by `per_second`
// each second up to `burst` again; a line is written while the balance is above zero, so one line
// may overdraw it. Besides, an area writes while it has written less than `per_day` on this UTC
// day. The defaults keep a burst of several thousand lines whole (the menu lines of 5000
// statuses are half a MiB), hold a flood to 16 KiB a second (some hundred lines) and one area to
// an eighth of a day's 32 MiB. Figures above 2^61 count as 2^61.
struct AreaLimits {
  std::uint64_t burst = std::uint64_t{1} << 20;
  std::uint64_t per_second = std::uint64_t{16} << 10;
  std::uint64_t per_day = std::uint64_t{4} << 20;
};

// The longest text before ": " that counts as an area; longer, the line has none.
inline constexpr std::size_t max_area = 64;
// Areas tracked in one day; the lines of any later new area share the budget of the lines that
// have none, and are counted and told with them.
inline constexpr std::size_t max_areas = 128;

// The area of a line: the text before its first ": "; empty when it has none (no ": ", nothing
// before it, or more than `max_area` bytes).
std::string_view area_of(std::string_view text);

// A size in words: "32 MiB" for whole MiB, "1.5 MiB" for other sizes from 1 MiB on (the shortest
// decimal that reads back to it), "4096 bytes" below 1 MiB.
std::string size_words(std::uint64_t bytes);

// The budgets of every area of one log. Not thread-safe: the log's lock guards it.
class AreaBudgets {
 public:
  struct Verdict {
    // Whether the line itself is written.
    bool write = false;
    // A line to write before it (how many lines of its area were left out), or in place of it
    // (that its area has used this day's share); empty for none. It is not itself budgeted.
    std::string first;
  };

  explicit AreaBudgets(AreaLimits limits);

  // The verdict on one line of `text` at `now` (Unix seconds), charged to its area; `extra`
  // bytes of the line follow the text (what says that a long text was cut).
  Verdict admit(std::string_view text, std::uint64_t now, std::uint64_t extra = 0);

  // The lines that tell each area's count of lines left out, for the log's end; those counts
  // are told from then on.
  std::vector<std::string> take_left_out();

  // A new UTC day: every area's balance is full and its share unused again. Counts of lines
  // left out stay, to be told with the area's next line.
  void new_day();

 private:
  struct Bucket {
    std::int64_t balance = 0;
    std::uint64_t last = 0;  // Unix seconds of the last refill
    std::uint64_t used = 0;  // bytes written on this day
    std::uint64_t left_out = 0;
    bool day_told = false;  // the line saying the day's share is used is written
  };

  using Entry = std::pair<const std::string, Bucket>;

  // The area's own entry, made on its first line of the day; or, beyond `max_areas`, that of
  // the lines without an area.
  Entry& entry(std::string_view area, std::uint64_t now);
  void refill(Bucket& bucket, std::uint64_t now) const;

  const AreaLimits limits_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace velmora::log
