#include "ProcessHardening.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The hardening lasts for the process, so a child of the test's own takes
// it and reports what it sees: bit 0 a core limit left, bit 1 still
// dumpable.
TEST(ProcessHardening, LeavesNoCoreLimitAndMakesTheProcessNotDumpable) {
  const pid_t LPid = fork();
  ASSERT_GE(LPid, 0);
  if (LPid == 0) {
    HardenProcess();
    struct rlimit LCore {};
    int LFound = 0;
    if (getrlimit(RLIMIT_CORE, &LCore) != 0 || LCore.rlim_cur != 0 || LCore.rlim_max != 0) LFound |= 1;
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) LFound |= 2;
    _exit(LFound);
  }
  int LStatus = 0;
  ASSERT_EQ(LPid, waitpid(LPid, &LStatus, 0));
  ASSERT_TRUE(WIFEXITED(LStatus));
  EXPECT_EQ(0, WEXITSTATUS(LStatus) & 1) << "a core file could still be written";
  EXPECT_EQ(0, WEXITSTATUS(LStatus) & 2) << "the process is still dumpable";
}

}  // namespace
