// The relaunch's exec: the new image gets the standard streams and nothing else, however many
// descriptors the old one's libraries left without close-on-exec.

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

TEST(ExecClean, AProgramThatCannotRunIsAnError) {
  EXPECT_EQ(kit::exec_clean("/nonexistent/velmora-device").value(), ENOENT);
}

}  // namespace
}  // namespace velmora
