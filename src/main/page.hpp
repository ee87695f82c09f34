#pragma once
// The onboarding page of web/, embedded at build time.

#include <map>
#include <string>

#include "shell/desktop.hpp"

namespace velmora::main::page {

// "/index.html", "/main.js" and "/styles.css" with their content types.
const std::map<std::string, shell::PageFile>& files();

}  // namespace velmora::main::page
