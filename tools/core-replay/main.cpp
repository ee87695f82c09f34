// core-replay: feeds the core JSON lines and prints the effects of each.
//
//   core-replay [FILE]          one output line per input line (stdin without FILE); lines
//                               starting with "#" or "=>" and blank lines are skipped
//   core-replay --check FILE…   compare each input's effects with the "=>" line after it
//   core-replay --annotate FILE print FILE with an "=>" line of the actual effects after
//                               every input (a draft: check every line before keeping it)
//
// Exit codes: 0 done (or every expectation held), 1 an expectation failed, 2 bad input (a path
// that is not a readable regular file, a line that is not a known input, an "=>" line that is
// not JSON).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "replay.hpp"

namespace {

using velmora::replay::Replay;

std::optional<std::string> read_all(std::istream& in) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Only a readable regular file: a folder opens and reads as empty, which would pass as
// "0 steps ok".
std::optional<std::string> read_file(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return read_all(in);
}

int replay_lines(const std::string& text, const std::string& name) {
  auto steps = velmora::replay::parse_scenario(text);
  if (!steps) {
    std::cerr << "core-replay: " << name << ": " << steps.error() << "\n";
    return 2;
  }
  Replay replay;
  for (const auto& step : *steps) {
    auto out = replay.feed(step.input);
    if (!out) {
      std::cerr << "core-replay: " << name << ":" << step.line << ": " << out.error() << "\n";
      return 2;
    }
    std::cout << *out << "\n";
  }
  return 0;
}

int check(const std::string& text, const std::string& name, bool annotate) {
  auto steps = velmora::replay::parse_scenario(text);
  if (!steps) {
    std::cerr << "core-replay: " << name << ": " << steps.error() << "\n";
    return 2;
  }
  // A broken expectation is a fault of the file, not a difference in the effects.
  for (const auto& step : *steps) {
    if (!annotate && step.expected &&
        !nlohmann::json::accept(velmora::replay::with_settings(*step.expected))) {
      std::cerr << name << ":" << step.expected_line << ": the \"=>\" line is not JSON\n";
      return 2;
    }
  }
  int status = 0;
  for (const auto& result : velmora::replay::run(*steps)) {
    const auto& step = *result.step;
    if (annotate) {
      std::cout << step.input << "\n=> " << result.actual << "\n";
      continue;
    }
    if (result.actual.starts_with("error: ")) {
      std::cerr << name << ":" << step.line << ": " << result.actual << "\n";
      return 2;
    }
    if (!step.expected) {
      std::cerr << name << ":" << step.line << ": no \"=>\" line after this input\n";
      status = 1;
    } else if (!result.ok) {
      std::cerr << name << ":" << step.expected_line
                << ": effects differ\n  input:    " << step.input
                << "\n  expected:" << *step.expected << "\n  actual:   " << result.actual << "\n";
      status = 1;
    }
  }
  if (status == 0 && !annotate) std::cout << name << ": " << steps->size() << " steps ok\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--check" || mode == "--annotate") {
    if (argc < 3 || (mode == "--annotate" && argc != 3)) {
      std::cerr << "usage: core-replay " << mode << " FILE" << (mode == "--check" ? "…" : "")
                << "\n";
      return 2;
    }
    int worst = 0;
    for (int i = 2; i < argc; ++i) {
      const auto text = read_file(argv[i]);
      if (!text) {
        std::cerr << "core-replay: cannot read " << argv[i] << "\n";
        return 2;
      }
      worst = std::max(worst, check(*text, argv[i], mode == "--annotate"));
    }
    return worst;
  }
  if (argc > 2 || mode.starts_with("-")) {
    const bool help = mode == "--help" && argc == 2;
    (help ? std::cout : std::cerr)
        << "usage: core-replay [FILE] | --check FILE… | --annotate FILE\n";
    return help ? 0 : 2;
  }
  const auto text = argc == 2 ? read_file(argv[1]) : read_all(std::cin);
  if (!text) {
    std::cerr << "core-replay: cannot read " << (argc == 2 ? argv[1] : "standard input") << "\n";
    return 2;
  }
  return replay_lines(*text, argc == 2 ? argv[1] : "stdin");
}
