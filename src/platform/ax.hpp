#pragma once
// The Accessibility interface and the run loops its observers are served from, narrowed to what
// the ChatGPT window observer uses. This OS has none of it: `system_accessibility` answers as a
// process that is not trusted, with no distributed notification center and no observers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::platform {

// A retained Accessibility element; its identity is compared with `equals`.
class Element {
 public:
  virtual ~Element() = default;
  virtual bool equals(const Element& other) const = 0;
};
using ElementRef = std::shared_ptr<const Element>;

// An attribute's value: an element, a string, or anything else.
struct AxOther {
  bool operator==(const AxOther&) const = default;
};
using AttributeValue = std::variant<ElementRef, std::string, AxOther>;

// A run loop reference that may be kept and used by other threads.
class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // On the loop's own thread: serve it until it is stopped.
  virtual void run() = 0;
  // From any thread: have the loop stop itself on its own thread, and wake it.
  virtual void stop_soon() = 0;
};

using AxHandler = std::function<void(const ElementRef& element, std::string_view notification)>;

// An Accessibility observer of one process; its handlers run on the loop it is added to.
class AxObserver {
 public:
  virtual ~AxObserver() = default;
  virtual bool add_notification(const ElementRef& element, std::string_view name,
                                AxHandler handler) = 0;
  virtual void remove_notification(const ElementRef& element, std::string_view name) = 0;
  virtual void add_source(RunLoop& loop) = 0;
  virtual void remove_source(RunLoop& loop) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool trusted() = 0;
  // Ask the system to show its request for the permission.
  virtual void prompt() = 0;
  // on_change runs for every permission-change notification, for the life of the process;
  // false (and on_change dropped) when there is no notification center to register with.
  virtual bool on_trust_change(std::function<void()> on_change) = 0;
  // The calling thread's run loop; null when there is none.
  virtual std::shared_ptr<RunLoop> current_loop() = 0;
  // Null when no observer can be created for the process.
  virtual std::unique_ptr<AxObserver> create_observer(int pid) = 0;
  virtual ElementRef application(int pid) = 0;
  virtual void set_timeout(const ElementRef& element, double seconds) = 0;
  // None on any error.
  virtual std::optional<AttributeValue> copy_attribute(const ElementRef& element,
                                                       std::string_view name) = 0;
};

std::shared_ptr<Accessibility> system_accessibility();

}  // namespace velmora::platform
