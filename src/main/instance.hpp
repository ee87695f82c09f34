#pragma once
// One instance per user, as the desktop expects of a tray program: the first start holds an
// advisory lock on a file in the app's runtime folder for its whole life. The kernel lets go of
// it however the process ends, a crash included, and at the exec of a relaunch (the descriptor
// is close-on-exec), where the new image takes it again.

#include <expected>
#include <optional>
#include <string>

#include "kit/fd.hpp"
#include "main/places.hpp"

namespace velmora::main {

// The lock, held while the descriptor stays open; none when another instance holds it. The
// error says why the question could not be asked (no folder, no lock file).
// The file is opened relative to the checked folder's descriptor (main/places.hpp), never by
// its path, and only a regular file of the user's own will do.
std::expected<std::optional<kit::Fd>, std::string> claim_instance(const RuntimeFolder& folder);

}  // namespace velmora::main
