#pragma once
// The real desktop: GTK 3, an Ayatana AppIndicator tray and a WebKitGTK window. This header
// stays free of GTK so that the executable's entry does not see it.

#include <memory>

#include "shell/desktop.hpp"

namespace velmora::shell {

std::unique_ptr<Desktop> make_gtk_desktop();

}  // namespace velmora::shell
