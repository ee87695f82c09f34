#pragma once
// Detached threads that carry a name. Linux keeps at most 15 bytes of a thread name, so longer
// names are cut rather than refused.

#include <functional>
#include <string>
#include <string_view>

namespace velmora::kit {

inline constexpr std::size_t thread_name_limit = 15;

// Names the calling thread; a name beyond the limit is cut to it.
void name_this_thread(std::string_view name);

// Starts body on a new detached thread named name; false when the thread cannot be started
// (body is then discarded without running).
bool start_named_thread(std::string name, std::move_only_function<void()> body);

// How a module starts its named threads; start_named_thread unless a test says otherwise.
using ThreadStarter = std::function<bool(std::string name, std::move_only_function<void()> body)>;

}  // namespace velmora::kit
