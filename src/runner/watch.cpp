#include "runner/watch.hpp"

#include <thread>
#include <utility>

#include "kit/thread.hpp"

namespace velmora::runner {

namespace {

using SteadyClock = std::chrono::steady_clock;

using kit::deadline_after;

void hand_over(const std::string& text, const watch::OnEvent& on_event,
               const watch::OnSelect& on_select) {
  auto line = watch::read_line(text);
  if (auto* select = std::get_if<follow::TabSelect>(&line)) {
    on_select(std::move(*select));
  } else if (auto* status = std::get_if<core::DialStatus>(&line)) {
    on_event(core::Event{core::Event::Status{std::move(*status)}});
  }
}

void watch_reader(cli::Child child, cli::Killer killer, cli::Duration first_line_limit,
                  watch::OnEvent on_event, watch::OnSelect on_select,
                  const std::shared_ptr<std::atomic<bool>>& ended) {
  // Only the first line is waited for with a limit: a child that has said anything at all is
  // never killed for silence.
  auto first = child.lines.recv_until(deadline_after(first_line_limit));
  if (first) {
    hand_over(*first, on_event, on_select);
    while (auto line = child.lines.recv()) hand_over(*line, on_event, on_select);
  } else if (first.error() == kit::RecvError::Timeout) {
    killer.kill();
  }
  on_event(core::Event{core::Event::WatchEnded{child.exit_code()}});
  ended->store(true);
}

}  // namespace

namespace watch {

Line read_line(std::string_view line) {
  // The key "select" stands in the line as such or escaped: a line with neither is no
  // request, and the status reports, nearly every line, skip a whole parse.
  const bool may_select =
      line.find("select") != std::string_view::npos || line.find('\\') != std::string_view::npos;
  if (auto select = may_select ? follow::tabs::select_of(line) : std::nullopt) {
    return std::move(*select);
  }
  if (auto status = core::read_status(line)) return std::move(*status);
  return std::monostate{};
}

}  // namespace watch

Watch::Watch(cli::Duration grace, cli::StdinCloser closer, cli::StdinWriter writer,
             cli::Killer killer, std::shared_ptr<kit::Log> log,
             std::shared_ptr<const std::atomic<bool>> ended, std::jthread reader)
    : grace_(grace),
      closer_(std::move(closer)),
      writer_(std::move(writer)),
      killer_(std::move(killer)),
      log_(std::move(log)),
      ended_(std::move(ended)),
      reader_(std::move(reader)) {}

// The moved-from handle keeps empty handles: stopping it finds no input and does nothing, and it
// has no reader to wait for.
Watch::Watch(Watch&& other) noexcept
    : grace_(other.grace_),
      closer_(std::move(other.closer_)),
      writer_(std::move(other.writer_)),
      killer_(std::move(other.killer_)),
      log_(std::move(other.log_)),
      warned_(other.warned_.load()),
      ended_(std::move(other.ended_)),
      reader_(std::move(other.reader_)) {}

// The reader ends once the child's output does: at the child's end, which the stop brings within
// the grace.
Watch::~Watch() { stop(); }

void Watch::write(std::string_view line) {
  if (writer_.line(line) != cli::Sent::Full) return;
  if (!warned_.exchange(true)) log_->line(watch::not_reading);
}

void Watch::stop() {
  if (closer_.close()) killer_.kill_after(grace_);
}

bool Watch::ended() const { return !ended_ || ended_->load(); }

std::expected<Watch, std::error_code> spawn_watch_within(
    const cli::Cli& cli, std::shared_ptr<kit::Log> log, watch::OnEvent on_event,
    watch::OnSelect on_select, cli::Duration first_line_limit, cli::Duration grace) {
  auto child = cli.spawn({"hardware", "watch", "--json"});
  if (!child) return std::unexpected(child.error());
  // The stream is the device's: nothing the child started may hold it, or run on, once it ends.
  child->killer().kill_group_at_end();
  const cli::Killer killer = child->killer();
  auto closer = child->closer();
  auto writer = child->writer();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto reader = kit::start_joined(watch_reader, std::move(*child), killer, first_line_limit,
                                  std::move(on_event), std::move(on_select), ended);
  if (!reader) {
    // Nobody would read the child or report its end: it goes now, and the start counts as
    // failed.
    killer.kill();
    return std::unexpected(reader.error());
  }
  return Watch(grace, std::move(closer), std::move(writer), killer, std::move(log),
               std::move(ended), std::move(*reader));
}

}  // namespace velmora::runner
