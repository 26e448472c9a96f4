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
  const std::string err = (folder.path() / "err.txt").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(folder.path().c_str()) != 0 || freopen(err.c_str(), "w", stderr) == nullptr) {
      _exit(99);
    }
    // Blocks of one sample keep the render going for many seconds.
    execl(DRIFTEL_TOOL, DRIFTEL_TOOL, "render", DRIFTEL_LIBRARY, "--samples", "400000000",
          "--block-size", "1", "-o", "long.wav", "--csv", "long.csv", "-q", nullptr);
    _exit(98);
  }
  // Wait until the temporary files exist, then interrupt.
  for (int i = 0; i < 200 && folder.files().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(child, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
  std::FILE *file = std::fopen(err.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char line[256] = {};
  EXPECT_NE(std::fgets(line, sizeof line, file), nullptr);
  std::fclose(file);
  EXPECT_STREQ(line, "driftel render: error: interrupted; no file written\n");
}

// A module that never returns from its process routine: one SIGTERM still ends the render within
// a few seconds, in one line, and its temporary files go with it.
TEST(RenderCommand, InterruptedRenderOfAHangingModuleEndsAndLeavesNoFile) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds a signal until the thread calls into its runtime, which "
                  "a module spinning in its process routine never does";
#endif
  ScratchFolder folder;
  const std::string err = (folder.path() / "err.txt").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(folder.path().c_str()) != 0 || freopen(err.c_str(), "w", stderr) == nullptr) {
      _exit(99);
    }
    execl(DRIFTEL_TOOL, DRIFTEL_TOOL, "render", HANGING_LIBRARY, "--samples", "1000", "-o",
          "stuck.wav", "--csv", "stuck.csv", "-q", nullptr);
    _exit(98);
  }
  // A loaded machine may take a while to get there.
  for (int i = 0; i < 1000 && folder.files().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(folder.files().size(), 4u) << "the render should be under way with its temporaries";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  pid_t waited = 0;
  // The render gives the module a grace period, then gives up on it.
  for (int i = 0; i < 1000 && waited == 0; ++i) {
    waited = waitpid(child, &status, WNOHANG);
    if (waited == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the render did not end within 10 s of SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
  std::ifstream file(err);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "driftel render: error: interrupted; the module did not return, no file written\n");
}

} // namespace
