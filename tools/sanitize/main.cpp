// For each line on standard input, writes the line as the log file would hold its text:
// made printable, then redacted with the home pattern of HOME.

#include "lines.hpp"
#include "log/log_text.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    return velmora::tools::usage(
        argv[1], "sanitize < lines  (each line as the log file holds it; home pattern from HOME)");
  }
  const velmora::log::Pattern* home = velmora::log::home_pattern();
  return velmora::tools::each_line("sanitize", [home](std::string_view line, std::string& out) {
    out += velmora::log::redact_with(velmora::log::printable(line), home);
    out += '\n';
  });
}
