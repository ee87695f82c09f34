// Installs an update archive in place of a bundle, for the tests of installs cut short. It can
// stop for good just before or just after the swap, first writing "ready" to its output, or
// install again and again until it is killed.
//
//   install_child ARCHIVE BUNDLE PROGRAM before-swap|after-swap|again

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/bundle_swap.hpp"

namespace swap = velmora::update::bundle_swap;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: install_child ARCHIVE BUNDLE PROGRAM before-swap|after-swap|again\n",
               stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> archive(std::istreambuf_iterator<char>(in), {});
  const std::string bundle = argv[2];
  const std::string program = argv[3];
  const std::string mode = argv[4];
  if (mode == "again") {
    while (true) swap::replace(archive, bundle, program);
  }

  auto moves = swap::system_moves();
  const auto exchange = moves.exchange;
  moves.exchange = [&](const std::filesystem::path& a, const std::filesystem::path& b) {
    if (mode == "after-swap" && !exchange(a, b)) return false;
    std::puts("ready");
    std::fflush(stdout);
    while (true) ::pause();
    return false;
  };
  return swap::replace(archive, bundle, program, {}, moves) ? 0 : 1;
}
