/*
 * Stands in for Accessibility on a system without it: the process is never trusted, trust changes
 * are never reported, and no run loop, observer, element or attribute is ever made.
 */
#include "platform/ax.hpp"

namespace velmora::platform {

namespace {

class NoAccessibility final : public Accessibility {
 public:
  bool trusted() override { return false; }
  void prompt() override {}
  bool on_trust_change(std::function<void()>) override { return false; }
  std::shared_ptr<RunLoop> current_loop() override { return nullptr; }
  std::unique_ptr<AxObserver> create_observer(int) override { return nullptr; }
  ElementRef application(int) override { return nullptr; }
  void set_timeout(const ElementRef&, double) override {}
  std::optional<AttributeValue> copy_attribute(const ElementRef&, std::string_view) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<Accessibility> system_accessibility() {
  // A function-local static builds the instance once, and every call shares it.
  static const auto ax = std::make_shared<NoAccessibility>();
  return ax;
}

}  // namespace velmora::platform
