#include "platform/applescript.hpp"

namespace velmora::platform {

namespace {

// Without a scripting component nothing compiles, and no error number can be read.
class UncompiledScript final : public Script {
 public:
  std::expected<void, ScriptFailure> compile() override { return std::unexpected(ScriptFailure{}); }
  std::expected<std::unique_ptr<Descriptor>, ScriptFailure> execute(const AppleEvent&) override {
    return std::unexpected(ScriptFailure{});
  }
};

class NoAppleScript final : public AppleScript {
 public:
  std::unique_ptr<Script> create(std::string_view) override {
    return std::make_unique<UncompiledScript>();
  }
};

}  // namespace

std::shared_ptr<AppleScript> system_applescript() {
  static const auto engine = std::make_shared<NoAppleScript>();
  return engine;
}

}  // namespace velmora::platform
