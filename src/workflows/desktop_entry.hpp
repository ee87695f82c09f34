#pragma once
// Reading a desktop entry file, apart from finding it, so that a fuzz target takes it alone.

#include <istream>

namespace velmora::workflows::desktop {

// Whether the entry describes an application that has not been deleted: its "Desktop Entry"
// group says Type=Application and not Hidden=true.
bool live_application(std::istream& entry);

}  // namespace velmora::workflows::desktop
