// velmora-sim: a stand-in for the maker's companion CLI, for tests and the demo. It speaks the
// commands the app relies on, takes its outputs, delays, exit codes and failure modes from a
// scenario file, and records what it received (arguments, environment, process group, signal
// state, every input line) so that tests can check the app's side. See README.md.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "lines.hpp"
#include "sim.hpp"

// Declared here so that environment() can walk every NAME=value string the process was started
// with.
extern char** environ;

namespace velmora_sim {

namespace {

// Descriptor of the record file, or -1 when no record path was found, in which case record()
// writes nothing. open_record sets it once in main; the SIGTERM handler reads it too.
int record_fd = -1;
// The "term" record line, formatted in main with this process's id before any handler can run, so
// the handler itself needs no allocation or JSON work. 96 bytes holds the fixed text plus any int.
char term_note[96];
// Stays 0 until main has formatted term_note, and stays 0 if snprintf failed, so the handler then
// writes nothing.
std::size_t term_note_size = 0;

// Installed by ignore_term as the SIGTERM handler. It writes the prepared bytes with a single
// write(), which a signal handler may call, and then returns, so the process carries on. A failed
// write is dropped because a handler has nowhere to report it.
void on_term(int) {
  if (record_fd >= 0 && term_note_size > 0) {
    const ssize_t ignored = ::write(record_fd, term_note, term_note_size);
    (void)ignored;
  }
}

// The text before the last slash: "a/b/c" gives "a/b", "/x" gives "/", and "x" (no slash) gives
// ".".
std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// True only for an existing regular file, with symlinks followed; a directory of that name does
// not count.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory argv[0] names: its own directory when it holds a slash, otherwise the first
// directory of PATH holding an executable of that name, as the shell found it.
// ---- checking a scenario before anything runs: a misspelt key or action would otherwise be
// ignored, and a test would quietly check the default behaviour instead.

enum class Kind { Any, String, Bool, Number, Count, Integer, Object, Array, NumberOrObject };

// Count accepts only values parsed as unsigned integers, so 3 passes while -3 and 3.5 fail.
// Integer accepts signed or unsigned whole numbers. Number also accepts floating values.
bool is_kind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::Any:
      return true;
    case Kind::String:
      return value.is_string();
    case Kind::Bool:
      return value.is_boolean();
    case Kind::Number:
      return value.is_number();
    case Kind::Count:
      return value.is_number_unsigned();
    case Kind::Integer:
      return value.is_number_integer();
    case Kind::Object:
      return value.is_object();
    case Kind::Array:
      return value.is_array();
    case Kind::NumberOrObject:
      return value.is_number() || value.is_object();
  }
  // Reached only when kind holds a value outside the enumerators, since the switch covers each of
  // them.
  return false;
}

// Phrased to follow "must be" in check_keys' messages.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Any:
      return "anything";
    case Kind::String:
      return "a string";
    case Kind::Bool:
      return "true or false";
    case Kind::Number:
      return "a number";
    case Kind::Count:
      return "a whole number >= 0";
    case Kind::Integer:
      return "a whole number";
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::NumberOrObject:
      return "a number or an object";
  }
  return "?";
}

using Keys = std::initializer_list<std::pair<std::string_view, Kind>>;

// The first key of object that is not in keys or has the wrong kind of value.
std::optional<std::string> check_keys(const Json& object, const std::string& where, Keys keys,
                                      std::string_view what = "key") {
  // Returns the first key that is unknown or has the wrong kind of value; an empty object gives
  // nullopt. Keys that are listed but absent are not reported, so callers check required keys
  // themselves. where is empty or ends in ".", so a stray "urll" under login reads: unknown key
  // login."urll".
  for (const auto& [key, value] : object.items()) {
    const auto known =
        std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    // Built before the lookup because both messages use it.
    const std::string name = where + "\"" + key + "\"";
    if (known == keys.end()) return "unknown " + std::string(what) + " " + name;
    if (!is_kind(value, known->second)) return name + " must be " + kind_name(known->second);
  }
  return std::nullopt;
}

// Checks each element of one action list and recurses into "do" lists, so nested actions are
// checked to any depth. Indexes go into the message, e.g. commands."x".actions[2]."slep".
std::optional<std::string> check_actions(const Json& actions, const std::string& where) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Json& action = actions[i];
    const std::string at = where + "[" + std::to_string(i) + "]";
    if (!action.is_object()) return at + " must be an object (an action)";
    // The keys run_action understands, each with the kind of JSON value it must hold. One action
    // object may combine several of them, and run_action carries them out one after another.
    const Keys kActions = {
        {"out", Kind::String},
        {"err", Kind::String},
        {"out_raw", Kind::String},
        {"err_raw", Kind::String},
        {"out_hex", Kind::String},
        {"err_hex", Kind::String},
        {"out_long", Kind::Count},
        {"err_long", Kind::Count},
        {"garbage", Kind::Count},
        {"repeat", Kind::Object},
        {"status", Kind::Any},
        {"select", Kind::Any},
        {"sleep", Kind::Number},
        {"exit", Kind::Integer},
        {"crash", Kind::Any},
        {"hang", Kind::Bool},
        {"ignore_term", Kind::Bool},
        {"holder", Kind::NumberOrObject},
        {"sleeper", Kind::NumberOrObject},
        {"service", Kind::Number},
        {"close_stdout", Kind::Bool},
        {"close_stderr", Kind::Bool},
        {"close_stdin", Kind::Bool},
        {"read_line", Kind::Bool},
        {"read_to_end", Kind::Bool},
        {"read_until", Kind::String},
        {"times", Kind::Count},
        {"do", Kind::Array},
        {"flood", Kind::Object},
    };
    // "action" as the word makes the message read "unknown action ...".
    if (auto bad = check_keys(action, at + ".", kActions, "action")) return bad;
    // "times" alone would repeat nothing, and "do" alone would never run, because run_action only
    // runs "do" from the "times" key. So either one without the other is rejected.
    if (action.contains("do") != action.contains("times"))
      return at + ": \"times\" and \"do\" go together";
    // run_action defaults "line" to the current status and "count" to 1, so each of the three keys
    // is optional here.
    if (action.contains("repeat")) {
      if (auto bad = check_keys(
              action["repeat"], at + ".repeat.",
              {{"line", Kind::String}, {"count", Kind::Count}, {"stream", Kind::String}})) {
        return bad;
      }
    }
    if (action.contains("flood")) {
      const Json& flood = action["flood"];
      if (auto bad = check_keys(flood, at + ".flood.",
                                {{"count", Kind::Count},
                                 {"seconds", Kind::Number},
                                 {"rate", Kind::Number},
                                 {"prefix", Kind::String}})) {
        return bad;
      }
      // With neither bound, flood() has no deadline and a limit of LLONG_MAX, so it would write
      // until the reader stops taking lines.
      if (!flood.contains("count") && !flood.contains("seconds")) {
        return at + ".flood needs \"count\" or \"seconds\"";
      }
    }
    // The number form is the seconds alone, so only the object form has keys to check. That form
    // must give "seconds" because helper_of reads it with at(), which throws when the key is
    // missing.
    for (const char* helper : {"holder", "sleeper"}) {
      if (!action.contains(helper) || !action[helper].is_object()) continue;
      const std::string name = at + "." + helper;
      if (auto bad = check_keys(action[helper], name + ".",
                                {{"seconds", Kind::Number},
                                 {"ignore_term", Kind::Bool},
                                 {"new_session", Kind::Bool}})) {
        return bad;
      }
      if (!action[helper].contains("seconds")) return name + " needs \"seconds\"";
    }
    // Nested lists get their own path, e.g. commands."x".actions[0].do[1].
    if (action.contains("do")) {
      if (auto bad = check_actions(action["do"], at + ".do")) return bad;
    }
  }
  return std::nullopt;
}

// Checks the top-level keys, the login block, and each command entry with its three action lists.
// It returns the first problem as text for main's "bad scenario" message. The values inside
// "status" are not checked, because default_status copies whatever is given.
std::optional<std::string> check_scenario(const Json& root) {
  if (auto bad = check_keys(root, "",
                            {{"version", Kind::String},
                             {"signed_in", Kind::Bool},
                             {"account", Kind::String},
                             {"service", Kind::String},
                             {"start_delay", Kind::Number},
                             {"status", Kind::Object},
                             {"login", Kind::Object},
                             {"export_dir", Kind::String},
                             {"record", Kind::String},
                             {"commands", Kind::Object}})) {
    return bad;
  }
  if (root.contains("login")) {
    if (auto bad = check_keys(root["login"], "login.",
                              {{"url", Kind::String},
                               {"waiting", Kind::String},
                               {"delay", Kind::Number},
                               {"status", Kind::String},
                               {"code", Kind::Any},
                               {"message", Kind::Any}})) {
      return bad;
    }
  }
  // The keys are the space-joined argument strings that main looks up, plus "*" as the fallback
  // entry; an absent "commands" checks as empty.
  const Json commands = root.value("commands", Json::object());
  for (const auto& [command, entry] : commands.items()) {
    const std::string where = "commands.\"" + command + "\"";
    if (!entry.is_object()) return where + " must be an object";
    if (auto bad = check_keys(entry, where + ".",
                              {{"ignore_term", Kind::Bool},
                               {"read_stdin", Kind::Bool},
                               {"interval", Kind::Number},
                               {"before", Kind::Array},
                               {"actions", Kind::Array},
                               {"after", Kind::Array},
                               {"exit", Kind::Integer}})) {
      return bad;
    }
    for (const char* list : {"before", "actions", "after"}) {
      if (entry.contains(list)) {
        if (auto bad = check_actions(entry[list], where + "." + list)) return bad;
      }
    }
  }
  return std::nullopt;
}

// With a slash, the directory is taken from argv0 itself. Otherwise each PATH entry is tried in
// order, and an empty entry means the current directory, as the shell treats it. For PATH
// "/usr/bin::/opt/bin" and argv0 "velmora", it tries /usr/bin/velmora, ./velmora and
// /opt/bin/velmora. With PATH unset, only ./velmora is tried.
std::optional<std::string> started_from(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return std::nullopt;
  if (std::strchr(argv0, '/') != nullptr) return dir_of(argv0);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + argv0;
    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return dir;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// stat comes first, so a directory or FIFO gets a clear message instead of a read error or a
// blocked read. The file is then read in 64 KiB chunks until end of file, retrying on EINTR. On
// each failure path, error is set, the descriptor is closed and nullopt is returned.
std::optional<std::string> read_file(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "cannot read " + path + ": not a regular file";
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Picks the path in this order: VELMORA_SIM_SCENARIO when set and non-empty, used even if the file
// is missing so that the read reports it. Otherwise velmora-sim.json in the directory argv[0] came
// from, then next to the executable /proc/self/exe resolves to, taking the first regular file.
// When no file is found, a default Scenario is returned and every command behaves as built in.
std::optional<Scenario> load_scenario(const char* argv0, std::string& error) {
  std::string path;
  if (const char* env = std::getenv("VELMORA_SIM_SCENARIO"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    std::vector<std::string> candidates;
    if (const auto dir = started_from(argv0)) candidates.push_back(*dir + "/velmora-sim.json");
    char self[4096];
    // readlink does not NUL-terminate, so only the returned length is used, with one byte kept
    // spare; a failure (n <= 0) just drops this candidate.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
      candidates.push_back(dir_of(std::string(self, static_cast<std::size_t>(n))) +
                           "/velmora-sim.json");
    for (const auto& candidate : candidates) {
      if (is_file(candidate)) {
        path = candidate;
        break;
      }
    }
  }
  Scenario scenario;
  if (path.empty()) return scenario;
  const auto text = read_file(path, error);
  if (!text) return std::nullopt;
  // Parsing without exceptions: malformed text yields a discarded value instead of throwing, so it
  // is reported as "not a JSON object".
  scenario.root = Json::parse(*text, nullptr, false);
  if (scenario.root.is_discarded() || !scenario.root.is_object()) {
    error = "not a JSON object: " + path;
    return std::nullopt;
  }
  if (auto bad = check_scenario(scenario.root)) {
    error = path + ": " + *bad;
    return std::nullopt;
  }
  // Set only after the checks pass; open_record puts the default record file beside this path.
  scenario.path = path;
  return scenario;
}

// The record path comes from the scenario's "record" key, else velmora-sim.record.jsonl beside the
// scenario file, else VELMORA_SIM_RECORD, which is reached only when no scenario file was found.
// O_APPEND lets every process started with the same scenario add whole lines to one file. A failed
// open leaves record_fd at -1, so recording stays off without a message.
void open_record(const Scenario& scenario) {
  std::string path;
  if (scenario.root.contains("record") && scenario.root["record"].is_string()) {
    path = scenario.root["record"].get<std::string>();
  } else if (!scenario.path.empty()) {
    path = dir_of(scenario.path) + "/velmora-sim.record.jsonl";
  } else if (const char* env = std::getenv("VELMORA_SIM_RECORD"); env != nullptr) {
    path = env;
  }
  if (path.empty()) return;
  record_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The numbers listed in /proc/self/fd, sorted, with "." and ".." skipped and the descriptor
// opendir itself uses left out. main calls this before opening anything, so the list shows only
// what the parent passed down. It is empty where /proc is unavailable.
std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// "closed" when fstat fails on descriptor 0. /dev/null is told apart from other character devices
// by its device number, and a terminal by isatty.
std::string stdin_kind() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISCHR(st.st_mode)) {
    struct stat null {};
    if (::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev) return "null";
    return ::isatty(STDIN_FILENO) ? "tty" : "char";
  }
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "other";
}

// Entries without "=" are skipped; a name that appears twice keeps its later value, because the
// assignment overwrites.
Json environment() {
  Json env = Json::object();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  return env;
}

// Records the signal setup inherited from the parent: SIGPIPE's disposition, each signal in the
// blocked mask, and each signal set to SIG_IGN. main calls it before ignore_term or crash can
// change anything. A null new-set passed to sigaction and sigprocmask only queries.
Json signal_state() {
  Json state = Json::object();
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  state["sigpipe"] = action.sa_handler == SIG_DFL   ? "default"
                     : action.sa_handler == SIG_IGN ? "ignore"
                                                    : "handler";
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  Json blocked_list = Json::array();
  Json ignored_list = Json::array();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) blocked_list.push_back(sig);
    // Signals from SIGRTMIN upward are left out of the ignored list, though they are still checked
    // for the blocked list.
    struct sigaction current {};
    if (sig < SIGRTMIN && ::sigaction(sig, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      ignored_list.push_back(sig);
    }
  }
  state["blocked"] = blocked_list;
  state["ignored"] = ignored_list;
  return state;
}

// Zero, negative and NaN values return at once, since !(x > 0) holds for all of them. 1.25 splits
// into 1 s and 250000000 ns. nanosleep writes the time still left into left, so a SIGTERM caught
// by on_term does not shorten the sleep.
void sleep_for(double seconds) {
  if (!(seconds > 0)) return;
  timespec left{};
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A caught SIGTERM returns from pause and the loop waits again, so only a signal that is not
// caught ends the process, and no "exit" record is written.
[[noreturn]] void hang() {
  for (;;) ::pause();
}

// _Exit skips atexit handlers and stdio flushing; all output here goes through write() directly,
// so nothing waits in a buffer.
[[noreturn]] void finish(int code) {
  record({{"event", "exit"}, {"pid", ::getpid()}, {"code", code}});
  std::_Exit(code);
}

// An integer is taken as the number itself. A string matches with or without "SIG", so "ABRT" and
// "SIGABRT" both give SIGABRT. Any other name or kind, including true, gives SIGSEGV.
int signal_number(const Json& value) {
  if (value.is_number_integer()) return value.get<int>();
  const std::string name = value.is_string() ? value.get<std::string>() : "SEGV";
  static const std::pair<const char*, int> names[] = {
      {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"BUS", SIGBUS},
      {"FPE", SIGFPE},   {"ILL", SIGILL},   {"INT", SIGINT},   {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
  };
  for (const auto& [known, number] : names) {
    if (name == known || name == std::string("SIG") + known) return number;
  }
  return SIGSEGV;
}

// The crash is recorded first because the process dies next. The default action is restored and
// the signal unblocked so that raise() ends the process by that very signal and the parent sees a
// death by signal. SIGKILL and then _Exit(128 + sig) follow for a signal whose default action does
// not end the process.
[[noreturn]] void crash(int sig) {
  // No core file in the tests' working directory.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  record({{"event", "crash"}, {"pid", ::getpid()}, {"signal", sig}});
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::kill(::getpid(), SIGKILL);
  std::_Exit(128 + sig);
}

// A handler rather than SIG_IGN: the process survives SIGTERM yet leaves a "term" line in the
// record. SA_RESTART lets interrupted reads and writes go on. Children forked afterwards inherit
// the handler, so start_helper and start_service reset SIGTERM.
void ignore_term() {
  struct sigaction action {};
  action.sa_handler = on_term;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

// Characters that are not hex digits are skipped, so "de ad" and "de:ad" give the same two bytes;
// a lone final digit is dropped, so "0a 1" gives the single byte 0x0a.
std::string bytes_of_hex(const std::string& hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

// Writes count copies of line+"\n" in large blocks (the benchmark's million status lines).
void repeat(int fd, const std::string& line, long long count) {
  // One block holds as many whole copies as fit in 64 KiB, at least one even for a longer line,
  // and each write sends whole copies up to the count left. A 99-byte line becomes 100 bytes with
  // its newline, so a block holds 655 copies and a count of 1000 is written as 655 then 345. It
  // stops at the first failed write; a count of 0 or less writes nothing.
  const std::string one = line + "\n";
  const std::size_t per_block = std::max<std::size_t>(1, 65536 / one.size());
  std::string block;
  block.reserve(per_block * one.size());
  for (std::size_t i = 0; i < per_block; ++i) block += one;
  while (count > 0) {
    const long long now = std::min<long long>(count, static_cast<long long>(per_block));
    if (!write_all(fd,
                   std::string_view(block).substr(0, static_cast<std::size_t>(now) * one.size()))) {
      return;
    }
    count -= now;
  }
}

// The fixed seed makes every run produce the same bytes: each byte is the low eight bits of the
// state after three shift-and-xor steps. The output can contain NUL bytes and newlines.
std::string garbage(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

// A grandchild left behind: how long it sleeps, whether it ignores SIGTERM, and whether it
// leaves the child's process group and session as a daemon does.
struct Helper {
  // How long the grandchild sleeps before it exits with 0.
  double seconds = 0;
  bool ignore_term = false;
  bool new_session = false;
};

// A bare number is the seconds, with both flags false. The object form must hold "seconds", which
// check_actions ensures before anything runs.
Helper helper_of(const Json& value) {
  if (value.is_number()) return Helper{value.get<double>()};
  return Helper{value.at("seconds").get<double>(), value.value("ignore_term", false),
                value.value("new_session", false)};
}

// Returns once the grandchild has set itself up (its EOF on a pipe says so), so that a signal
// or a look at its session right after the record finds it as described.
pid_t start_helper(const Helper& helper, bool keep_streams) {
  // The child closes its write end once its signal setting, session and streams are set up, and
  // the parent's read then sees end of file. The child is never waited for, so it outlives the
  // process that started it. When fork fails, pid is -1, the wait loop is skipped and -1 is
  // returned.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // Not the child's own SIGTERM handler: that one records the child's id.
    ::signal(SIGTERM, helper.ignore_term ? SIG_IGN : SIG_DFL);
    // setsid makes the grandchild leader of its own session and process group, so a signal sent to
    // the child's group does not reach it.
    if (helper.new_session) ::setsid();
    if (!keep_streams) {
      // Descriptors 0 to 2 now all name the null device; null itself is closed only when it is not
      // one of them.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
    }
    ::close(ready[1]);
    sleep_for(helper.seconds);
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // read returns 0 once every write end is closed, whether the child signalled readiness or died;
  // EINTR is retried.
  while (pid > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

// The holder keeps every inherited descriptor, standard output and error included; the sleeper
// lets go of its standard streams.
void start_grandchild(const std::string& kind, const Json& value) {
  // Only the holder keeps its inherited descriptors, so a reader of the child's output sees no end
  // of file until the holder's sleep is over.
  const pid_t pid = start_helper(helper_of(value), kind == "holder");
  if (pid > 0) record({{"event", kind}, {"pid", ::getpid()}, {kind, pid}});
}

// A background service started the way daemons start: fork, setsid, fork again (so it leads no
// session and can never take a terminal), the root folder as its folder, the standard streams on
// the null device and every other descriptor closed, none of the CLI's pipes kept. Returns its id
// once it has set itself up, or -1; the go-between is reaped here.
pid_t start_service(double seconds) {
  // The go-between calls setsid, forks the service, writes the service's id into the pipe and
  // exits. The service closes every descriptor from 3 upward, the pipe's write end included. The
  // parent therefore sees end of file only after both have let go, and then reaps the go-between
  // so that it leaves no zombie.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t between = ::fork();
  if (between == 0) {
    ::close(ready[0]);
    ::setsid();
    const pid_t service = ::fork();
    if (service == 0) {
      // Nothing of the CLI's own signal handling: SIGTERM ends it.
      ::signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::umask(022);
      // If it cannot move to the root folder, the service exits with 1; the parent still gets its
      // id and an end of file.
      if (::chdir("/") != 0) std::_Exit(1);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      // The readiness pipe too: its end of file tells the CLI the service is set up.
      ::close_range(3, ~0U, 0);
      sleep_for(seconds);
      std::_Exit(0);
    }
    // The id is written before the go-between exits, so the parent reads it ahead of the end of
    // file.
    if (service > 0) write_all(ready[1], std::to_string(service));
    // The status is not read, because the parent passes a null status to waitpid.
    std::_Exit(service > 0 ? 0 : 1);
  }
  ::close(ready[1]);
  // Its id, then the end of file once both the go-between and the service have let go.
  std::string said;
  char buffer[32];
  for (;;) {
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (between > 0) {
    while (::waitpid(between, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t service = -1;
  // The whole text must be one number: "12345" gives 12345, while empty text, left when the second
  // fork failed, gives -1.
  const auto [end, parsed] = std::from_chars(said.data(), said.data() + said.size(), service);
  return parsed == std::errc() && end == said.data() + said.size() ? service : -1;
}

// One-line JSON; invalid UTF-8 is replaced instead of throwing, so any scenario text can be
// written out.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The flood's lines: the status with "problem" set to the prefix, a space and the line's
// number. The status's text around that value is made once, so a line costs no JSON work.
class FloodLines {
 public:
  // status is a copy, so the session's status keeps its own "problem". The marker gains tildes
  // until it appears nowhere in the text, so find() lands on the value alone. The prefix and space
  // are encoded as a JSON string with its quotes cut off, so escaping matches a real dump: with
  // prefix "flood", head_ ends in "problem":"flood  and tail_ begins with the closing quote.
  FloodLines(Json status, const std::string& prefix) {
    // A marker absent from the rest of the text, to find where the value goes.
    std::string marker = "~flood~";
    while (compact(status).find(marker) != std::string::npos) marker.insert(1, "~");
    status["problem"] = marker;
    const std::string text = compact(status);
    const std::size_t at = text.find(marker);
    const std::string quoted = compact(Json(prefix + " "));
    head_ = text.substr(0, at) + quoted.substr(1, quoted.size() - 2);
    tail_ = text.substr(at + marker.size()) + "\n";
  }

  // to_chars uses no locale and no allocation, and 24 characters hold any long long.
  void append(std::string& out, long long number) const {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out += head_;
    out.append(digits, end);
    out += tail_;
  }

  // The same text without its trailing newline, as stored in the flood record.
  std::string line(long long number) const {
    std::string text;
    append(text, number);
    text.pop_back();
    return text;
  }

 private:
  std::string head_;
  std::string tail_;
};

// Per-process state shared by the actions and commands: "status" actions, floods and watch
// requests change the status and report it. stdin_buffer keeps bytes read past the last whole
// line. stdin_done is set at end of file or on a read error and stays set.
struct Session {
  Json status;  // the device status the watch reports
  Json config;  // the command's entry of the scenario
  std::string stdin_buffer;
  bool stdin_done = false;
};

// Reads standard input until one whole line is there (recorded); nothing at its end.
std::optional<std::string> read_line(Session& session, int timeout_ms = -1) {
  // A buffered line is served first. With a timeout, poll waits for input, and a timeout returns
  // nullopt without setting stdin_done, which watch_command treats as a tick. At end of file,
  // bytes with no newline are recorded as stdin_partial before stdin_end, and both are recorded
  // only once.
  for (;;) {
    const std::size_t nl = session.stdin_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = session.stdin_buffer.substr(0, nl);
      session.stdin_buffer.erase(0, nl + 1);
      record({{"event", "stdin"}, {"pid", ::getpid()}, {"line", line}});
      return line;
    }
    if (session.stdin_done) return std::nullopt;
    if (timeout_ms >= 0) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready == 0) return std::nullopt;
    }
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      session.stdin_done = true;
      if (!session.stdin_buffer.empty()) {
        record({{"event", "stdin_partial"}, {"pid", ::getpid()}, {"bytes", session.stdin_buffer}});
        session.stdin_buffer.clear();
      }
      record({{"event", "stdin_end"}, {"pid", ::getpid()}});
      return std::nullopt;
    }
    session.stdin_buffer.append(buffer, static_cast<std::size_t>(got));
  }
}

// Declared ahead because run_action runs a "do" list through it.
void run_actions(const Json& actions, Session& session);

// Distinct status lines as fast as the reader takes them, or about "rate" a second, until
// "count" lines or "seconds" have passed. Whole lines in blocks of about 64 KiB; the writes
// block while the pipe is full, so a slow reader slows the flood.
void flood(const Json& options, Session& session) {
  using Clock = std::chrono::steady_clock;
  // Blocks of this size keep the number of write calls low even for millions of lines.
  constexpr std::size_t kBlock = 65536;
  const std::string prefix = options.value("prefix", std::string("flood"));
  // No "count" leaves the limit at LLONG_MAX, and a rate of 0 or less turns pacing off.
  const long long limit = options.contains("count") ? options["count"].get<long long>() : LLONG_MAX;
  const double rate = options.value("rate", 0.0);
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.contains("seconds")) {
    // Negative seconds become 0, so the deadline has already passed and nothing is written.
    const double seconds = std::max(0.0, options["seconds"].get<double>());
    deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  const FloodLines lines(session.status, prefix);
  std::string block;
  block.reserve(kBlock + 4096);
  long long printed = 0;
  while (printed < limit) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) break;
    long long due = limit - printed;
    if (rate > 0) {
      // Line n is due (n - 1) / rate seconds after the start: paced by the clock, so a
      // writer that fell behind catches up in whole blocks.
      const double by_now = std::chrono::duration<double>(now - start).count() * rate + 1;
      if (by_now < static_cast<double>(limit)) due = static_cast<long long>(by_now) - printed;
      // Nothing is due yet, so the loop sleeps until line printed + 1 is due, printed / rate
      // seconds after the start, or until the deadline if that comes sooner.
      if (due <= 0) {
        auto next = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(printed) / rate));
        if (deadline) next = std::min(next, *deadline);
        std::this_thread::sleep_until(next);
        continue;
      }
    }
    block.clear();
    long long in_block = 0;
    while (in_block < due && block.size() < kBlock) lines.append(block, printed + ++in_block);
    // A failed write, for instance after the reader closed the pipe, ends the flood; lines of that
    // block are not counted.
    if (!write_all(STDOUT_FILENO, block)) break;
    printed += in_block;
  }
  std::string last;
  // "problem" is left at the last line's value, so later "status" actions and the watch continue
  // from where the flood stopped.
  if (printed > 0) {
    last = lines.line(printed);
    session.status["problem"] = prefix + " " + std::to_string(printed);
  }
  record({{"event", "flood"}, {"pid", ::getpid()}, {"lines", printed}, {"last", last}});
}

// Keys run one after another, so one object can, say, print and then sleep. "exit" and "crash" end
// the process, so keys after them never run, and "hang": true never returns. "do" is not acted on
// by itself; "times" runs it. A value of the wrong kind throws from get<>, which main catches.
void run_action(const Json& action, Session& session) {
  if (!action.is_object()) return;
  for (const auto& [key, value] : action.items()) {
    if (key == "out")
      out_line(value.get<std::string>());
    else if (key == "err")
      err_line(value.get<std::string>());
    else if (key == "out_raw")
      write_all(STDOUT_FILENO, value.get<std::string>());
    else if (key == "err_raw")
      write_all(STDERR_FILENO, value.get<std::string>());
    else if (key == "out_hex")
      write_all(STDOUT_FILENO, bytes_of_hex(value.get<std::string>()));
    else if (key == "err_hex")
      write_all(STDERR_FILENO, bytes_of_hex(value.get<std::string>()));
    else if (key == "out_long")
      out_line(std::string(value.get<std::size_t>(), 'x'));
    else if (key == "err_long")
      err_line(std::string(value.get<std::size_t>(), 'x'));
    else if (key == "garbage")
      write_all(STDOUT_FILENO, garbage(value.get<std::size_t>()));
    else if (key == "repeat") {
      // Without "line", the current status as compact JSON is repeated.
      const std::string line =
          value.contains("line") ? value["line"].get<std::string>() : compact(session.status);
      repeat(value.value("stream", std::string("out")) == "err" ? STDERR_FILENO : STDOUT_FILENO,
             line, value.value("count", 1LL));
    } else if (key == "status") {
      // An object replaces the whole status; any other value just prints the current one.
      if (value.is_object()) session.status = value;
      out_line(compact(session.status));
    } else if (key == "select") {
      out_line(compact(Json{{"select", value}}));
    } else if (key == "sleep") {
      sleep_for(value.get<double>());
    } else if (key == "exit") {
      finish(value.get<int>());
    } else if (key == "crash") {
      crash(signal_number(value));
    } else if (key == "hang") {
      // false or a value that is not a boolean does nothing.
      if (value.is_boolean() && value.get<bool>()) hang();
    } else if (key == "ignore_term") {
      if (value.get<bool>()) ignore_term();
    } else if (key == "holder" || key == "sleeper") {
      start_grandchild(key, value);
    } else if (key == "service") {
      // The service is recorded only when its id came back through the pipe.
      const pid_t service = start_service(value.get<double>());
      if (service > 0) record({{"event", "service"}, {"pid", ::getpid()}, {"service", service}});
    } else if (key == "flood") {
      flood(value, session);
    } else if (key == "close_stdout") {
      ::close(STDOUT_FILENO);
    } else if (key == "close_stderr") {
      ::close(STDERR_FILENO);
    } else if (key == "close_stdin") {
      ::close(STDIN_FILENO);
    } else if (key == "read_line") {
      (void)read_line(session);
    } else if (key == "read_to_end") {
      // Reads until end of file; read_line records each line and the end.
      while (read_line(session)) {
      }
    } else if (key == "read_until") {
      // Stops after the first line containing the text, or at end of file; empty text matches the
      // very first line.
      const auto& text = value.get_ref<const std::string&>();
      for (auto line = read_line(session); line && line->find(text) == std::string::npos;
           line = read_line(session)) {
      }
    } else if (key == "times") {
      // {"times": n, "do": [...]}
      for (long long i = 0; i < value.get<long long>(); ++i)
        run_actions(action.value("do", Json::array()), session);
    }
  }
}

// A value that is not an array is ignored. main uses this for "before", "actions" and "after", and
// run_action for "do".
void run_actions(const Json& actions, Session& session) {
  if (!actions.is_array()) return;
  for (const auto& action : actions) run_action(action, session);
}

// ---- the commands' own behaviour

Json default_status(const Json& root) {
  // The built-in status; each key of the scenario's "status" then overrides or adds a single
  // field, so {"muted":true} changes only muted.
  Json status = {{"attached", true},  {"fw", "1.8.0"},  {"hw", "rev-c"},
                 {"board", "dial-2"}, {"muted", false}, {"notify", "full"}};
  if (root.contains("status") && root["status"].is_object()) {
    for (const auto& [key, value] : root["status"].items()) status[key] = value;
  }
  return status;
}

// Printed only when the matching entry has no "actions"; a scenario's actions replace it.
void help_command() {
  out_line(
      "Usage: velmora <command>   (the simulated CLI; see tools/velmora-sim/README.md)\n"
      "\n"
      "Commands:\n"
      "  --version               print the version\n"
      "  start --if-down         start the service unless it is running\n"
      "  auth status --json      the sign-in state, as JSON\n"
      "  login --json            sign in through the browser, as JSON lines\n"
      "  logs export --json      collect the logs into a zip file and print its path\n"
      "  hardware watch --json   print the device status; take requests on standard input\n"
      "  --help                  this list");
}

// The scenario's "version" if given, else the built-in one.
void version_command(const Json& root) { out_line(root.value("version", std::string("2.4.1"))); }

// Any "service" value other than "running" takes the starting path, sleeping start_delay seconds
// between its two lines.
void start_command(const Json& root) {
  const std::string service = root.value("service", std::string("running"));
  if (service == "running") {
    out_line("velmora service is already running");
    return;
  }
  out_line("Starting velmora service…");
  sleep_for(root.value("start_delay", 0.0));
  out_line("velmora service started");
}

// The account appears only when signed in.
void auth_command(const Json& root) {
  const bool signed_in = root.value("signed_in", true);
  Json answer = {{"loggedIn", signed_in}};
  if (signed_in) answer["account"] = root.value("account", std::string("ann@example.com"));
  out_line(compact(answer));
}

// Three JSON lines: the sign-in address, the waiting note, and after "delay" seconds (0.1 by
// default) the result. "code" and "message" are copied, of any kind, only when the scenario gives
// them.
void login_command(const Json& root) {
  const Json login = root.value("login", Json::object());
  out_line(compact(
      {{"type", "authorize_url"},
       {"url",
        login.value("url", std::string("https://auth.velmora.example/device?code=WDJB-MJHT"))}}));
  out_line(compact(
      {{"type", "waiting"},
       {"message",
        login.value("waiting",
                    std::string("Waiting for you to approve the sign-in in your browser…"))}}));
  sleep_for(login.value("delay", 0.1));
  Json result = {{"type", "result"}, {"status", login.value("status", std::string("success"))}};
  if (login.contains("code")) result["code"] = login["code"];
  if (login.contains("message")) result["message"] = login["message"];
  out_line(compact(result));
}

// The folder is "export_dir", else HOME/Downloads, or /tmp/Downloads when HOME is unset. mkdir's
// result is ignored: an existing folder is fine, and any other failure shows up as a write_zip
// error, which yields status 1. The name carries the local time to the minute, so two exports
// within one minute use the same path.
int logs_command(const Json& root, const Session& session) {
  std::string dir;
  if (root.contains("export_dir") && root["export_dir"].is_string()) {
    dir = root["export_dir"].get<std::string>();
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home != nullptr ? home : "/tmp") + "/Downloads";
  }
  ::mkdir(dir.c_str(), 0755);
  out_line("Collecting logs…");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "velmora-logs-%Y%m%d-%H%M.zip", &local);
  const std::string path = dir + "/" + name;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cli.log", std::string(stamp) + " velmora " + root.value("version", std::string("2.4.1")) +
                      ": logs export requested\n"},
      {"service.log", std::string(stamp) + " service: running, device attached\n"},
      {"device.json", compact(session.status) + "\n"},
  };
  std::string error;
  if (!write_zip(path, files, error)) {
    err_line("velmora: could not write " + path + ": " + error);
    return 1;
  }
  out_line(compact({{"path", path}, {"files", files.size()}}));
  return 0;
}

// The status is printed first; with "read_stdin" false, the command hangs without reading. An
// "interval" above 0 becomes a poll timeout in milliseconds (0.25 gives 250), and each timeout
// prints the status again. End of input returns, so main then runs "after" and exits.
void watch_command(Session& session) {
  const Json& config = session.config;
  out_line(compact(session.status));
  if (!config.value("read_stdin", true)) hang();
  const double interval = config.value("interval", 0.0);
  std::string last_tty;
  for (;;) {
    const auto line = read_line(session, interval > 0 ? static_cast<int>(interval * 1000) : -1);
    if (!line) {
      if (session.stdin_done) return;
      out_line(compact(session.status));
      continue;
    }
    // Requests are JSON objects, one per line; anything else is skipped. Only the first matching
    // key is handled, so a line holding both "muted" and "notify" changes only muted.
    const Json message = Json::parse(*line, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("muted") && message["muted"].is_boolean()) {
      session.status["muted"] = message["muted"];
      err_line(message["muted"].get<bool>() ? "sound: OFF" : "sound: ON");
      out_line(compact(session.status));
    } else if (message.contains("notify") && message["notify"].is_string()) {
      // Only "full" and "you" are taken; any other mode is ignored with no output.
      const std::string mode = message["notify"].get<std::string>();
      if (mode == "full" || mode == "you") {
        session.status["notify"] = mode;
        err_line(mode == "you" ? "notify: YOU" : "notify: FULL");
        out_line(compact(session.status));
      }
    } else if (message.contains("tab") && message["tab"].is_object()) {
      // A tab without "tty" gives an empty string, which resets tracking, so the next tty is not
      // reported as a replacement.
      const std::string tty = message["tab"].value("tty", std::string());
      if (!last_tty.empty() && tty != last_tty) err_line("tabs stream replaced");
      last_tty = tty;
    }
  }
}

}  // namespace

// Forwards to the loop in lines.hpp: partial writes continue, EINTR is retried, and any other
// error gives false.
bool write_all(int fd, std::string_view bytes) { return velmora::tools::write_all(fd, bytes); }

// Line and newline go out in one unbuffered write, so lines on the two streams and in the record
// keep the order of the calls.
void out_line(std::string_view text) { write_all(STDOUT_FILENO, std::string(text) + "\n"); }
void err_line(std::string_view text) { write_all(STDERR_FILENO, std::string(text) + "\n"); }

// Each entry goes out as one whole line in a single call on the append-mode descriptor; write
// errors are ignored.
void record(const Json& entry) {
  if (record_fd < 0) return;
  write_all(record_fd, compact(entry) + "\n");
}

// Descriptors and signal state are captured before loading the scenario opens files or anything
// changes a disposition. A bad scenario ends with 70 before any record, since the record file is
// opened only after loading.
int main(int argc, char** argv) {
  const std::vector<int> fds = open_fds();
  const Json signals = signal_state();
  std::string error;
  const auto scenario = load_scenario(argc > 0 ? argv[0] : nullptr, error);
  if (!scenario) {
    err_line("velmora-sim: bad scenario: " + error);
    return 70;
  }
  open_record(*scenario);
  // snprintf returns the length it formatted; 96 bytes leave room for any int id.
  const int written =
      std::snprintf(term_note, sizeof term_note, "{\"event\":\"term\",\"pid\":%d}\n",
                    static_cast<int>(::getpid()));
  term_note_size = written > 0 ? static_cast<std::size_t>(written) : 0;

  // The node form runs "node <home>/.velmora/cli/cli.js <args>".
  int first = 1;
  std::optional<std::string> entry;
  // When argv[1] is "cli.js" or ends in "/cli.js", it is the entry script and is left out of the
  // command: "velmora-sim x/cli.js auth status --json" gives "auth status --json".
  if (argc > 1) {
    const std::string_view candidate(argv[1]);
    if (candidate == "cli.js" || candidate.ends_with("/cli.js")) {
      entry = std::string(candidate);
      first = 2;
    }
  }
  // min(first, argc) keeps the range valid when argc is 0 or 1.
  std::vector<std::string> args(argv + std::min(first, argc), argv + argc);
  std::string command;
  // Arguments joined by single spaces form the key into "commands"; no arguments gives "", which
  // falls to the unknown-command branch unless the scenario has an entry for it.
  for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;

  Json argv_list = Json::array();
  for (int i = 0; i < argc; ++i) argv_list.push_back(argv[i]);
  char cwd[4096];
  // cwd is recorded as empty when getcwd fails, for instance on a path longer than the buffer.
  record({{"event", "start"},
          {"pid", ::getpid()},
          {"ppid", ::getppid()},
          {"pgid", ::getpgrp()},
          {"sid", ::getsid(0)},
          {"argv", argv_list},
          {"args", args},
          {"command", command},
          {"node_entry", entry ? Json(*entry) : Json(nullptr)},
          {"env", environment()},
          {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string()},
          {"stdin", stdin_kind()},
          {"fds", fds},
          {"sigpipe", signals["sigpipe"]},
          {"blocked", signals["blocked"]},
          {"ignored", signals["ignored"]}});

  const Json& root = scenario->root;
  const Json commands = root.value("commands", Json::object());
  Session session;
  session.status = default_status(root);
  // An exact command entry wins over "*"; with neither, config is empty and the built-in behaviour
  // runs.
  if (commands.contains(command))
    session.config = commands[command];
  else if (commands.contains("*"))
    session.config = commands["*"];
  else
    session.config = Json::object();
  const Json& config = session.config;

  // get<> on a value of the wrong kind throws; this ends the process with 70 and an "exit" record
  // instead of an uncaught exception.
  try {
    if (config.value("ignore_term", false)) ignore_term();
    run_actions(config.value("before", Json::array()), session);
    int code = 0;
    // An "actions" list, even an empty one, replaces the built-in command; "before" and "after"
    // run around either.
    if (config.contains("actions")) {
      run_actions(config["actions"], session);
    } else if (command == "--help") {
      help_command();
    } else if (command == "--version") {
      version_command(root);
    } else if (command == "start --if-down") {
      start_command(root);
    } else if (command == "auth status --json") {
      auth_command(root);
    } else if (command == "login --json") {
      login_command(root);
    } else if (command == "logs export --json") {
      code = logs_command(root, session);
    } else if (command == "hardware watch --json") {
      watch_command(session);
    } else {
      err_line("velmora: unknown command: " + command);
      err_line("Run 'velmora --help' for usage.");
      code = 2;
    }
    run_actions(config.value("after", Json::array()), session);
    // The entry's "exit" overrides the command's own code, even after a failed export or an
    // unknown command.
    finish(config.value("exit", code));
  } catch (const std::exception& bad) {
    err_line(std::string("velmora-sim: bad scenario entry: ") + bad.what());
    finish(70);
  }
}

}  // namespace velmora_sim

// The global entry point forwards to the namespace's main, which holds all of the work.
int main(int argc, char** argv) { return velmora_sim::main(argc, argv); }
