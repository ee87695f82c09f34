// For each line on standard input, writes the line as the log file would hold its text:
// made printable, then redacted with the home pattern of HOME.
#include <cstdio>
#include <iostream>
#include <string>

#include "log_text.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  const velmora::log::Pattern* home = velmora::log::home_pattern();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << velmora::log::redact_with(velmora::log::printable(line), home) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
