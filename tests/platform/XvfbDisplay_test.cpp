// The private X server of the window tests.
#include "XvfbDisplay.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Run with standard input closed (as a CI job may be), the pipe on which
// Xvfb reports its display can land on the descriptor number that Xvfb is
// told to write to; it must still get there.
TEST(XvfbDisplay, StartsWithStandardInputClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        close(0);
        close(3);
        std::string LError;
        const bool LStarted = testsupport::EnsureTestDisplay(LError);
        const char* LDisplay = std::getenv("DISPLAY");
        std::fprintf(stderr, "%s\n", LStarted ? (LDisplay ? LDisplay : "(no DISPLAY)") : LError.c_str());
        std::fflush(stderr);
        // exit, not _exit: the server is stopped at exit.
        std::exit(LStarted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^:[0-9]+\n$");
}

// A child process forked by a test that ends with exit() runs the exit
// handlers it inherited; the server belongs to the process that started it
// and must survive that.
TEST(XvfbDisplay, ForkedChildThatExitsLeavesTheServerRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        std::string LError;
        if (!testsupport::EnsureTestDisplay(LError)) {
          std::fprintf(stderr, "%s\n", LError.c_str());
          std::_Exit(2);
        }
        const pid_t LChild = fork();
        if (LChild == 0) std::exit(0);
        waitpid(LChild, nullptr, 0);
        // The only other child of this process is the server.
        bool LStopped = false;
        for (int i = 0; i < 50 && !LStopped; ++i) {
          LStopped = waitpid(-1, nullptr, WNOHANG) > 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "%s\n", LStopped ? "server stopped" : "server runs");
        std::fflush(stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^server runs\n$");
}
