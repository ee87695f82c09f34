/*
 * Names threads through pthreads after cutting each name to the 15-byte limit, and starts detached
 * threads that name themselves before running their body.
 */
#include "kit/named_thread.hpp"

#include <pthread.h>

#include "kit/thread.hpp"

namespace velmora::kit {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, thread_name_limit));
  pthread_setname_np(pthread_self(), cut.c_str());
}

bool start_named_thread(std::string name, std::move_only_function<void()> body) {
  return !kit::start_detached([name = std::move(name), body = std::move(body)]() mutable {
    name_this_thread(name);
    body();
  });
}

}  // namespace velmora::kit
