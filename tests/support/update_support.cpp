/*
 * Provides the update tests with fixtures made by real tools and libraries: a throwaway CA and
 * server certificate generated by openssl, a Python HTTPS server run as a child that reports its
 * ports on its first output line, curl requests that trust only that CA, minisign-format keys and
 * signatures built with libsodium and checked against the minisign tool, and gzip tar archives
 * assembled in memory with libarchive. run spawns a tool and waits for its exit status, while
 * Child keeps pipes for reading output line by line and kills its process when destroyed.
 * Unprivileged drops effective capabilities for its lifetime when running as root.
 */
#include "update_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kit/process.hpp"
#include "update/helper_client.hpp"

extern char** environ;

namespace velmora::test {
namespace {

// Throws so a failed setup step fails the test, with what as the message.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The pointers stay valid only while args lives unchanged; the final null ends the argument list.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string b64(const std::uint8_t* data, std::size_t size) {
  // ENCODED_LEN counts the NUL terminator: 3 bytes give 4 characters plus 1, and the resize below
  // drops the terminator.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// libarchive's write callback: it appends each block to the Bytes passed at open and reports every
// byte as written.
la_ssize_t append(archive*, void* client, const void* buffer, size_t size) {
  auto* out = static_cast<Bytes*>(client);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  out->insert(out->end(), bytes, bytes + size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const fs::path& path) {
  const auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string base64(std::string_view data) {
  return b64(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

int run(const std::vector<std::string>& args, const std::optional<fs::path>& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output goes to the given file, truncated, or is discarded; standard error is always
  // discarded.
  posix_spawn_file_actions_addopen(&actions, 1, output ? output->c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = argv_of(args);
  pid_t pid = -1;
  // posix_spawnp looks up a bare name such as "openssl" or "minisign" in PATH.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal gives -1, like a failed spawn, so a caller comparing with 0 treats
  // both as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const Pki& pki() {
  // Both statics are made on the first call and shared by every later test; the folder stays until
  // the process exits.
  static TempDir folder;
  static const Pki made = [] {
    const auto& d = folder.path();
    Pki p{d / "ca.pem", d / "server.pem", d / "server.key"};
    // A P-256 key; -nodes leaves it unencrypted, so openssl asks for no passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca = std::vector<std::string>{"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    // A self-signed CA, valid for two days, marked as a CA allowed to sign certificates.
    ca.insert(ca.end(),
              {"-keyout", (d / "ca.key").string(), "-out", p.ca.string(), "-days", "2", "-subj",
               "/CN=Velmora test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
    require(run(ca) == 0, "openssl: CA");
    auto csr = std::vector<std::string>{"openssl", "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", p.key.string(), "-out", (d / "server.csr").string(), "-subj",
                           "/CN=127.0.0.1"});
    require(run(csr) == 0, "openssl: request");
    // The server is reached at an IP address, so its name must appear as an IP subjectAltName;
    // serverAuth allows its use by a TLS server.
    write_file(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    // Signs the server request with the CA; -CAcreateserial writes the serial file the signing
    // needs.
    require(run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA",
                 p.ca.string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
                 p.cert.string(), "-days", "2", "-extfile", (d / "ext.cnf").string()}) == 0,
            "openssl: certificate");
    return p;
  }();
  return made;
}

Child::Child(const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // Both pipes are close-on-exec so the parent's ends reach no child; the copies dup2 places on 0
  // and 1 do not keep the flag.
  require(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = argv_of(args);
  // posix_spawn does no PATH search, so args[0] must be a path.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps the write end of the child's input and the read end of its output; its copies
  // of the child's ends are closed above.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (spawned != 0) pid_ = -1;
  require(spawned == 0, args[0] + " cannot start: " + std::strerror(spawned));
}

Child::~Child() {
  kill();
  ::close(stdin_fd_);
  ::close(stdout_fd_);
}

// Reads into pending_ until a newline is buffered; bytes after it stay for the next call. At the
// limit, on end of file or on a read error it returns nullopt, and any partial line stays
// buffered.
std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{stdout_fd_, POLLIN, 0};
    // The time left is recomputed each round, so the waits together stay within limit.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[256];
    const auto n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = pending_.find('\n');
  // The returned text excludes the newline.
  std::string text = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return text;
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retries only when interrupted by a signal; the reap keeps the killed child from lingering as a
  // zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A second call, such as the destructor's after an explicit kill, does nothing.
  pid_ = -1;
}

HttpsServer::HttpsServer(const fs::path& root)
    : child_({"/usr/bin/python3", std::string(VELMORA_SOURCE_DIR) + "/tests/update/https_server.py",
              pki().cert.string(), pki().key.string(), root.string()}) {
  // The server's first line holds "PORT PLAIN_PORT"; a missing or malformed line leaves the ports
  // unusable and the check below throws.
  std::istringstream ports(child_.line(std::chrono::seconds(10)).value_or(""));
  ports >> port_ >> plain_port_;
  require(port_ > 0 && plain_port_ > 0, "the HTTPS server did not start");
}

std::string HttpsServer::plain_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
}

std::optional<Answer> get(const std::string& url) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   curl_easy_cleanup);
  require(handle != nullptr, "curl");
  Answer answer;
  // The unary plus turns the capture-less lambda into a plain function pointer, which
  // curl_easy_setopt's variable arguments need.
  const auto append_text = +[](char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  // Only the test CA is trusted.
  curl_easy_setopt(handle.get(), CURLOPT_CAINFO, pki().ca.c_str());
  // Keeps curl from using signals for its timeout, as the tests run several threads.
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append_text);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.body);
  // Only a transfer failure gives nullopt; an HTTP error status still returns an Answer carrying
  // that status.
  if (curl_easy_perform(handle.get()) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

Unprivileged::Unprivileged() {
  // Not root: nothing is dropped and the destructor restores nothing.
  if (::geteuid() != 0) return;
  // Version 3 of the header uses two data structs, one for each 32 capability bits, hence the
  // array of two; pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> caps{};
  static_assert(sizeof caps == sizeof saved_);
  require(::syscall(SYS_capget, &header, caps.data()) == 0, "capget");
  std::memcpy(saved_.data(), caps.data(), sizeof caps);
  // Only the effective set is cleared; the permitted set stays, so the destructor can raise it
  // again.
  for (auto& half : caps) half.effective = 0;
  require(::syscall(SYS_capset, &header, caps.data()) == 0, "capset");
  dropped_ = true;
}

Unprivileged::~Unprivileged() {
  if (!dropped_) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> caps{};
  // Restores the sets saved by the constructor.
  std::memcpy(caps.data(), saved_.data(), sizeof caps);
  ::syscall(SYS_capset, &header, caps.data());
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

TestKey TestKey::make() {
  // sodium_init returns 1 when already initialised, so repeated calls pass the check.
  require(sodium_init() >= 0, "sodium");
  TestKey key;
  crypto_sign_keypair(key.pk.data(), key.sk.data());
  // The key id is eight random bytes.
  randombytes_buf(key.id.data(), key.id.size());
  return key;
}

// Builds a minisign public key file: base64 of "Ed", the eight-byte id and the 32-byte public key,
// under a comment giving the id in hex.
std::string TestKey::pub_file() const {
  std::string raw = "Ed";
  raw.append(id.begin(), id.end());
  raw.append(pk.begin(), pk.end());
  char hex[17];
  std::uint64_t number = 0;
  // The id is read little-endian: bytes 01 00 00 00 00 00 00 00 print as 0000000000000001.
  for (int i = 7; i >= 0; --i) number = (number << 8) | id[static_cast<std::size_t>(i)];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(number));
  return std::string("untrusted comment: minisign public key ") + hex + "\n" + base64(raw) + "\n";
}

// The setting is the whole key file, comment line included, base64-encoded once more.
std::string TestKey::setting() const { return base64(pub_file()); }

std::string sign(const TestKey& key, const Bytes& message, const std::string& trusted_comment,
                 const SignOptions& options) {
  std::array<std::uint8_t, 64> hash{};
  const std::uint8_t* signed_data = message.data();
  std::size_t signed_size = message.size();
  // Prehashed mode signs a 64-byte BLAKE2b hash of the message and is tagged "ED"; otherwise the
  // message itself is signed, tagged "Ed".
  if (options.prehashed) {
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    signed_data = hash.data();
    signed_size = hash.size();
  }
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, signed_data, signed_size, key.sk.data());
  // Flipping one bit yields a signature that verification must reject.
  if (options.flip_signature) signature[0] ^= 1;

  // The global signature covers the signature bytes followed by the trusted comment, tying the
  // comment to the signature.
  Bytes global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(),
                       key.sk.data());
  if (options.flip_global) global[0] ^= 1;

  // A non-empty algorithm replaces the tag, and key_id replaces the key id, to make signatures a
  // verifier must refuse.
  std::string raw =
      options.algorithm.empty() ? (options.prehashed ? "ED" : "Ed") : options.algorithm;
  const auto id = options.key_id.value_or(key.id);
  raw.append(id.begin(), id.end());
  raw.append(signature.begin(), signature.end());
  // shown_comment lets the written trusted comment differ from the one that was signed.
  return "untrusted comment: signature from the test key\n" + base64(raw) +
         "\ntrusted comment: " + options.shown_comment.value_or(trusted_comment) + "\n" +
         b64(global.data(), global.size()) + "\n";
}

ToolKey ToolKey::make(const fs::path& folder) {
  ToolKey key{folder / "tool.pub", folder / "tool.key"};
  // -W makes a key without a password, and -f overwrites existing key files.
  require(run({"minisign", "-G", "-W", "-f", "-p", key.pub.string(), "-s", key.sec.string()}) == 0,
          "minisign -G");
  return key;
}

std::string ToolKey::setting() const { return base64(read_text(pub)); }

std::string ToolKey::sign(const fs::path& file, const std::string& trusted_comment,
                          bool legacy) const {
  const auto sig = fs::path(file.string() + ".minisig");
  std::vector<std::string> args = {"minisign", "-S",           "-s", sec.string(),
                                   "-m",       file.string(),  "-x", sig.string(),
                                   "-t",       trusted_comment};
  // -l asks minisign for the legacy, non-prehashed signature.
  if (legacy) args.push_back("-l");
  require(run(args) == 0, "minisign -S");
  return read_text(sig);
}

// Writes to fixed names in folder, replacing files from an earlier call.
bool tool_verifies(const fs::path& folder, const Bytes& message, const std::string& signature,
                   const std::string& pub_file) {
  write_file(folder / "message", message);
  write_file(folder / "message.minisig", signature);
  write_file(folder / "message.pub", pub_file);
  return run({"minisign", "-V", "-q", "-p", (folder / "message.pub").string(), "-m",
              (folder / "message").string(), "-x", (folder / "message.minisig").string()}) == 0;
}

Bytes tar_gz(const std::vector<Entry>& entries) {
  Bytes out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Writes a gzip-compressed tar in the restricted pax format.
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the gzip stream
  require(archive_write_open(a, &out, nullptr, append, nullptr) == ARCHIVE_OK, "archive open");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Kind::Hardlink:
        // A hard link is stored as a regular-file entry naming its target, with no data of its
        // own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    require(archive_write_header(a, entry) == ARCHIVE_OK, "archive header " + e.name);
    // Only regular files carry data; for links, data holds the target path.
    if (e.kind == Entry::Kind::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  require(archive_write_close(a) == ARCHIVE_OK, "archive close");
  archive_write_free(a);
  return out;
}

std::vector<Entry> bundle_entries(const std::string& name, const std::string& program,
                                  const std::string& text) {
  // A bundle folder tree with an executable program under Contents/MacOS and an info file; each
  // folder is listed before what it holds.
  return {
      {name + "/", Entry::Kind::Dir, "", 0755},
      {name + "/Contents/", Entry::Kind::Dir, "", 0755},
      {name + "/Contents/MacOS/", Entry::Kind::Dir, "", 0755},
      {name + "/Contents/MacOS/" + program, Entry::Kind::File, text, 0755},
      {name + "/Contents/Info.txt", Entry::Kind::File, "info " + text, 0644},
  };
}

// Polls this process's children every 10 ms for a helper whose open descriptors include a socket;
// nullopt once the limit passes.
std::optional<pid_t> downloading_helper(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const pid_t pid : kit::own_children()) {
      const auto proc = fs::path("/proc") / std::to_string(pid);
      // comm ends with a newline, hence the prefix test.
      if (!read_text(proc / "comm").starts_with(update::helper::program_name)) continue;
      std::error_code ec;
      // An error, such as the process exiting during the scan, quietly ends the loop.
      for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::read_symlink(it->path(), ec).string().starts_with("socket:")) return pid;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A script standing in for the helper: it reads one job line, runs first, prints a Ready message
// with this build's version, then runs then; only the owner may use it.
void write_stand_in(const fs::path& path, const std::string& then, const std::string& first) {
  const std::string ready = update::helper::encode(
      update::helper::Ready{update::helper::version, std::string(update::helper::build())});
  write_file(path, "#!/bin/sh\nread -r job\n" + first + "\necho '" + ready + "'\n" + then + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace velmora::test
