#pragma once
// The onboarding page of web/, embedded at build time, and where the window starts.

#include "window/page_view.hpp"

namespace velmora::window::page {

inline constexpr std::string_view start = "index.html";

// "/index.html", "/main.js" and "/styles.css" with their content types.
const PageFiles& files();

}  // namespace velmora::window::page
