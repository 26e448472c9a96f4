#include "ToolRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Ctrl-C in the middle of a render: the program stops between blocks, says so in one line and
// removes its temporary files.
TEST(RenderCommand, InterruptedRenderLeavesNoFile) {
  ScratchFolder folder;
  // Blocks of one sample keep the render going for many seconds.
  const pid_t child =
      startRender(folder, {DRIFTEL_LIBRARY, "--samples", "400000000", "--block-size", "1", "-o",
                           "long.wav", "--csv", "long.csv", "-q"});
  ASSERT_GT(child, 0);
  waitForFiles(folder, 3);
  ASSERT_EQ(kill(child, SIGINT), 0);
  // Cleaned up, it ends by the signal itself, as the shell expects of Ctrl-C.
  EXPECT_EQ(waitForEnd(child), -SIGINT);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
  EXPECT_EQ(errorText(folder), "driftel render: error: interrupted (SIGINT); no file written\n");
}

// A module that never returns from its process routine spins in its probe, not in driftel: one
// SIGTERM ends the render at once, in one line, and its temporary files go with it.
TEST(RenderCommand, InterruptedRenderOfAHangingModuleEndsAndLeavesNoFile) {
  ScratchFolder folder;
  const pid_t child = startRender(folder, {HANGING_LIBRARY, "--samples", "1000", "-o", "stuck.wav",
                                           "--csv", "stuck.csv", "-q"});
  ASSERT_GT(child, 0);
  waitForFiles(folder, 4);
  EXPECT_EQ(folder.files().size(), 4u) << "the render should be under way with its temporaries";
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 200 && waited == 0; ++i) {
    waited = waitpid(child, &status, WNOHANG);
    if (waited == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the render did not end within 2 s of SIGTERM";
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
  EXPECT_EQ(errorText(folder), "driftel render: error: interrupted (SIGTERM); no file written\n");
}

} // namespace
