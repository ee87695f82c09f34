#pragma once
// The jobs of the update helper (velmora-update): the update's check, its install (download,
// signature check, unpacking and the bundle's swap) and the CLI's install-script download, each
// answered with the helper's messages (update/helper_messages.hpp).

#include <functional>

#include "update/helper_messages.hpp"

namespace velmora::update_helper {

// Gets each answer as the job gives it: "unpacking" first for an install, then the last one.
using Say = std::function<void(const update::helper::Reply&)>;

void run(const update::helper::Job& job, const Say& say);

}  // namespace velmora::update_helper
