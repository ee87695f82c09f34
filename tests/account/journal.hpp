/*
 * Collects log lines and sign-in events into one list under a mutex, tagging each "log: " or
 * "event: ", and wakes every waiter whenever an entry is added. A test hands the Journal to the
 * code under test as both its log and its login sink. It then reads a copy of the list, or blocks
 * in wait_for until a matching entry appears or the limit passes.
 */
#pragma once
// One ordered record of log lines and sign-in reports, so tests can see which came first.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "workflows/account.hpp"

namespace velmora::testing {

inline std::string describe(const core::LoginEvent& event) {
  // Browser and Waiting show their text; any other event is taken as Done, which gets its failure
  // text after "done " when one is set.
  if (const auto* browser = std::get_if<core::LoginEvent::Browser>(&event.value)) {
    return "browser " + browser->url;
  }
  if (const auto* waiting = std::get_if<core::LoginEvent::Waiting>(&event.value)) {
    return "waiting " + waiting->text;
  }
  const auto& done = std::get<core::LoginEvent::Done>(event.value);
  return done.failure ? "done " + *done.failure : "done";
}

class Journal final : public kit::Log {
 public:
  void line(std::string_view text) override { add("log: " + std::string(text)); }
  void event(const core::LoginEvent& event) { add("event: " + describe(event)); }

  workflows::LoginSink sink() {
    // The sink holds a raw this, so the Journal must outlive every call made through it.
    return [this](core::LoginEvent event) { this->event(event); };
  }

  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Only the entries beginning with prefix ("log: ", "event: ").
  std::vector<std::string> only(const std::string& prefix) const {
    std::vector<std::string> result;
    // Filters a copy taken under the lock, so the mutex is not held while comparing.
    for (const auto& entry : entries()) {
      if (entry.starts_with(prefix)) result.push_back(entry);
    }
    return result;
  }
  bool wait_for(const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    std::unique_lock lock(mutex_);
    // match runs with the mutex held, so it must not call back into the Journal; the result is
    // false only when the limit passes with no entry matching.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& entry : entries_) {
        if (match(entry)) return true;
      }
      return false;
    });
  }
  bool wait_entry(const std::string& exact,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return wait_for([&](const std::string& entry) { return entry == exact; }, limit);
  }
  bool wait_prefix(const std::string& prefix,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return wait_for([&](const std::string& entry) { return entry.starts_with(prefix); }, limit);
  }

 private:
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

}  // namespace velmora::testing
