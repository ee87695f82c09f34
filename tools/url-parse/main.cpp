// Reads one absolute URL per line and prints its serialisation, or "failure", so our
// parser can be compared line by line with other implementations.

#include "lines.hpp"
#include "url/url.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    return velmora::tools::usage(
        argv[1], "url-parse < urls  (one URL per line in; its href or \"failure\" out)");
  }
  return velmora::tools::each_line("url-parse", [](std::string_view line, std::string& out) {
    const auto url = velmora::url::parse(line);
    out += url ? url->href() : "failure";
    out += '\n';
  });
}
