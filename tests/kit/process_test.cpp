// The process starter's choices that its callers do not show: each stream on its own, the
// environment's additions, and the hooks run around the start.

#include "kit/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace velmora {
namespace {

// Reads until end of file and retries reads that a signal interrupted. Any other error ends the
// loop with what was read so far.
std::string read_all(const kit::Fd& fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Retries a wait that a signal interrupted. A child that did not exit normally, for example one
// killed by a signal, gives -1.
int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether another thread finds the spawn lock taken.
bool spawn_lock_taken() {
  // Another thread asks because the caller may be the one holding the lock. When that thread gets
  // the lock, it gives it back at once.
  bool taken = false;
  std::thread([&] {
    taken = !kit::spawn_lock().try_lock();
    if (!taken) kit::spawn_lock().unlock();
  }).join();
  return taken;
}

// Runs the script with /bin/sh -c and leaves every other field of Spawn at its default.
kit::Spawn shell(std::string script) {
  kit::Spawn spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", std::move(script)};
  return spawn;
}

// The exit code is a bit mask of the streams that are the null device: stdin 1, stdout 2, stderr
// 4. Null, Pipe, Null gives 1 + 4 = 5.
TEST(Process, EachStreamIsAPipeOrTheNullDevice) {
  // The script tells through its exit code which of its streams are the null device.
  const std::string script =
      "code=0; [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && code=$((code+1)); "
      "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && code=$((code+2)); "
      "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] && code=$((code+4)); exit $code";
  using kit::Stream;
  struct Case {
    Stream in, out, err;
    int nulls;
  };
  for (const auto& [in, out, err, nulls] :
       {Case{.in = Stream::Null, .out = Stream::Null, .err = Stream::Null, .nulls = 7},
        Case{.in = Stream::Pipe, .out = Stream::Null, .err = Stream::Pipe, .nulls = 2},
        Case{.in = Stream::Null, .out = Stream::Pipe, .err = Stream::Null, .nulls = 5},
        Case{.in = Stream::Pipe, .out = Stream::Pipe, .err = Stream::Pipe, .nulls = 0}}) {
    auto spawn = shell(script);
    spawn.in = in;
    spawn.out = out;
    spawn.err = err;
    auto started = kit::start_process(spawn);
    ASSERT_TRUE(started);
    // Only a stream asked for as a pipe comes back as an open descriptor.
    EXPECT_EQ(bool(started->in), in == Stream::Pipe);
    EXPECT_EQ(bool(started->out), out == Stream::Pipe);
    EXPECT_EQ(bool(started->err), err == Stream::Pipe);
    // Drops the write end of stdin before waiting, so the child is never left on an open input.
    started->in.reset();
    EXPECT_EQ(exit_code(started->pid), nulls);
  }
}

// With Inherit the child's fd 2 names the same file as the test's own fd 2, and no descriptor for
// it comes back. The array is zeroed and one byte short, so readlink's result stays
// NUL-terminated.
TEST(Process, AnInheritedStreamIsTheAppsOwn) {
  char own[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/2", own, sizeof own - 1), 0);
  auto spawn = shell("readlink /proc/$$/fd/2");
  spawn.out = kit::Stream::Pipe;
  spawn.err = kit::Stream::Inherit;
  auto started = kit::start_process(spawn);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->err);
  EXPECT_EQ(read_all(started->out), std::string(own) + "\n");
  EXPECT_EQ(exit_code(started->pid), 0);
}

TEST(Process, PipesCarryTheDataAndTheEnvironmentGetsItsAdditions) {
  ::setenv("KIT_PROCESS_KEPT", "inherited", 1);
  ::setenv("KIT_PROCESS_SET", "inherited", 1);
  auto spawn = shell("read line; echo \"$line $KIT_PROCESS_KEPT $KIT_PROCESS_SET\"; echo err >&2");
  // The child keeps the inherited environment. The additions override it, and for a name given
  // twice the later value wins, "later".
  spawn.envs = {{"KIT_PROCESS_SET", "first"}, {"KIT_PROCESS_SET", "later"}};
  spawn.in = spawn.out = spawn.err = kit::Stream::Pipe;
  // own_group makes the child the leader of a new process group, so its group id equals its pid.
  spawn.own_group = true;
  auto started = kit::start_process(spawn);
  ASSERT_TRUE(started);
  // Closing stdin after the line lets `read line` return.
  ASSERT_EQ(::write(started->in.get(), "hello\n", 6), 6);
  started->in.reset();
  // Reading stdout to its end before stderr only works because both outputs are a few bytes, well
  // under a pipe's buffer.
  EXPECT_EQ(read_all(started->out), "hello inherited later\n");
  EXPECT_EQ(read_all(started->err), "err\n");
  EXPECT_EQ(::getpgid(started->pid), started->pid);
  EXPECT_EQ(exit_code(started->pid), 0);
}

// refuse runs before the start and started runs after it with the pid, both while the spawn lock
// is held. A seen value of -2 would mean started ran with the lock free.
TEST(Process, TheHooksRunUnderTheSpawnLock) {
  auto spawn = shell("exit 3");
  bool locked_before = false;
  pid_t seen = -1;
  spawn.refuse = [&] {
    locked_before = spawn_lock_taken();
    return std::error_code();
  };
  spawn.started = [&](pid_t pid) { seen = spawn_lock_taken() ? pid : -2; };
  auto started = kit::start_process(spawn);
  ASSERT_TRUE(started);
  EXPECT_TRUE(locked_before);
  EXPECT_EQ(seen, started->pid);
  EXPECT_EQ(exit_code(started->pid), 3);

  // A non-empty error from refuse becomes the error of start_process, and started is never called.
  spawn.refuse = [] { return std::error_code(ECANCELED, std::generic_category()); };
  spawn.started = [&](pid_t) { ADD_FAILURE() << "a refused start started"; };
  EXPECT_EQ(kit::start_process(spawn).error().value(), ECANCELED);

  // With no refuse hook, a program that cannot run comes back as ENOENT from start_process itself,
  // not as an exit code.
  spawn.refuse = nullptr;
  spawn.program = "/nonexistent/program";
  EXPECT_EQ(kit::start_process(spawn).error().value(), ENOENT);
}

}  // namespace
}  // namespace velmora
