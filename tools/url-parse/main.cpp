// Reads one absolute URL per line and prints its serialisation, or "failure", so our
// parser can be compared line by line with other implementations.

#include <iostream>
#include <string>

#include "url.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto url = velmora::url::parse(line);
    std::cout << (url ? url->href() : "failure") << '\n';
  }
  return 0;
}
