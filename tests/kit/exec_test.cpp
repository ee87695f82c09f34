// The relaunch's exec: the new image gets the standard streams and nothing else, however many
// descriptors the old one's libraries left without close-on-exec, and reaps the children the old
// one left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "kit/process.hpp"
#include "support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ExecClean, TheNewImageGetsNoDescriptorButTheStandardStreams) {
  const testing::TempDir dir;
  const auto record = dir.path() / "record.jsonl";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As libraries leave them: a file and both ends of a pipe, none close-on-exec, one high up.
    int ends[2];
    if (::open("/dev/null", O_RDONLY) < 0 || ::pipe(ends) != 0 || ::dup2(ends[0], 200) < 0) {
      ::_exit(126);
    }
    ::setenv("VELMORA_SIM_RECORD", record.c_str(), 1);
    ::unsetenv("VELMORA_SIM_SCENARIO");
    (void)kit::exec_clean(testing::sim_path());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_LT(WEXITSTATUS(status), 126) << "the exec did not happen";
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "the new image recorded nothing";
  const auto start = testing::Json::parse(line);
  ASSERT_EQ(start["event"], "start");
  EXPECT_EQ(start["fds"], testing::Json::array({0, 1, 2}));
}

// What the earlier image started and had not reaped is the new image's child: it is reaped as it
// ends, none left a zombie, without the caller waiting.
TEST(ExecClean, ChildrenOfTheEarlierImageAreReapedAsTheyEnd) {
  kit::Spawn quick;
  quick.program = "/bin/sh";
  quick.args = {"-c", "exit 0"};
  kit::Spawn slow = quick;
  slow.args = {"-c", "sleep 0.3"};
  std::vector<pid_t> pids;
  for (const auto* spawn : {&quick, &slow}) {
    auto started = kit::start_process(*spawn);
    ASSERT_TRUE(started);
    pids.push_back(started->pid);
  }
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_state(pids[0]) == 'Z'; }, 5000ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kit::reap_in_background(pids), 2u);
  EXPECT_LT(testing::seconds_since(start), 0.2);
  for (const pid_t pid : pids) {
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_state(pid) == 0; }, 5000ms))
        << pid;
  }
}

TEST(ExecClean, AProgramThatCannotRunIsAnError) {
  EXPECT_EQ(kit::exec_clean("/nonexistent/velmora-device").value(), ENOENT);
}

}  // namespace
}  // namespace velmora
