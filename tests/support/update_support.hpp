#pragma once
// Test helpers for the updater and the downloads: a test PKI and HTTPS server on 127.0.0.1,
// minisign keys and signatures (Debian's minisign tool and our own libsodium signer), and
// tar.gz archives made with libarchive.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_files.hpp"

namespace velmora::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;
using testing::write_file;

Bytes bytes_of(std::string_view text);
Bytes read_file(const fs::path& path);
std::string read_text(const fs::path& path);
void write_file(const fs::path& path, const Bytes& bytes);
std::string base64(std::string_view data);

// Runs a program (no shell) with standard input from /dev/null; its exit code, -1 if it could
// not run. Its standard output goes to `output` when given, else to /dev/null.
int run(const std::vector<std::string>& args, const std::optional<fs::path>& output = {});

// A CA and a server certificate for 127.0.0.1, made once per process with the openssl tool.
struct Pki {
  fs::path ca;
  fs::path cert;
  fs::path key;
};
const Pki& pki();

// A program run with its standard input and output on pipes (standard error to /dev/null);
// killed with SIGKILL and reaped at the latest when this object ends.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Its next output line without the line feed; none at the end of its output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit);
  void kill();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// The servers of https_server.py, serving `root` over HTTPS and over plain HTTP on 127.0.0.1;
// they stop with this object.
class HttpsServer {
 public:
  explicit HttpsServer(const fs::path& root);
  std::string url(std::string_view path) const;
  std::string plain_url(std::string_view path) const;
  int port() const { return port_; }

 private:
  Child child_;
  int port_ = 0;
  int plain_port_ = 0;
};

// A GET without the updater's rules (any scheme, no redirects), trusting the test CA: the
// status and body, or none when no answer came.
struct Answer {
  long status = 0;
  std::string body;
};
std::optional<Answer> get(const std::string& url);

// While it lives, the calling thread has no effective capabilities, so that a test run as root
// meets permission bits as an ordinary user does. Other threads keep theirs.
class Unprivileged {
 public:
  Unprivileged();
  ~Unprivileged();
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

 private:
  std::array<std::uint32_t, 6> saved_{};
  bool dropped_ = false;
};

// A minisign key pair made by libsodium, and signatures made from it.
struct TestKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  static TestKey make();
  std::string pub_file() const;  // the ".pub" file text
  std::string setting() const;   // base64 of the ".pub" file text
};

struct SignOptions {
  bool prehashed = true;
  std::string algorithm = {};                              // overrides "ED"/"Ed"
  std::optional<std::array<std::uint8_t, 8>> key_id = {};  // overrides the key's id
  bool flip_signature = false;
  bool flip_global = false;
  std::optional<std::string> shown_comment = {};  // written instead of the signed comment
};
// The ".minisig" file text.
std::string sign(const TestKey& key, const Bytes& message, const std::string& trusted_comment,
                 const SignOptions& options = {});

// A key pair made by Debian's minisign tool (unencrypted secret key).
struct ToolKey {
  fs::path pub;
  fs::path sec;
  static ToolKey make(const fs::path& folder);
  std::string setting() const;
  // The ".minisig" text of `file` signed by the tool; legacy: the old "Ed" algorithm.
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy) const;
};

// Whether Debian's minisign tool accepts the signature text for the file and the key file text.
bool tool_verifies(const fs::path& folder, const Bytes& message, const std::string& signature,
                   const std::string& pub_file);

struct Entry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string data;  // file contents, or the link's target
  int mode = 0644;
};
Bytes tar_gz(const std::vector<Entry>& entries);
// A bundle "<name>" holding Contents/MacOS/<program> (with the given text) and Contents/Info.txt.
std::vector<Entry> bundle_entries(const std::string& name, const std::string& program,
                                  const std::string& text);

// The update helper (velmora-update) among this process's children once it has a socket open:
// it is downloading. Waits up to the limit; none when there is no such helper then.
std::optional<pid_t> downloading_helper(std::chrono::milliseconds limit);

// A stand-in update helper at `path`: it reads the job's line into $job, runs the shell text
// `first`, says ready as the real one does, then runs `then`.
void write_stand_in(const fs::path& path, const std::string& then, const std::string& first = "");

}  // namespace velmora::test
