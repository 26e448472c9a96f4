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

// Starts a render in the folder, its stderr in err.txt there; returns the child's process id.
pid_t startRender(const ScratchFolder &folder, std::vector<const char *> arguments) {
  const std::string err = (folder.path() / "err.txt").string();
  arguments.insert(arguments.begin(), {DRIFTEL_TOOL, "render"});
  arguments.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.path().c_str()) != 0 || freopen(err.c_str(), "w", stderr) == nullptr) {
      _exit(99);
    }
    execv(DRIFTEL_TOOL, const_cast<char *const *>(arguments.data()));
    _exit(98);
  }
  return child;
}

// Waits until the render's temporary files exist (a loaded machine may take a while), then a
// little longer so the render is well under way.
void waitForFiles(const ScratchFolder &folder, size_t count) {
  for (int i = 0; i < 1000 && folder.files().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

std::string errorText(const ScratchFolder &folder) {
  std::ifstream file(folder.path() / "err.txt");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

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
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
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
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
  EXPECT_EQ(errorText(folder), "driftel render: error: interrupted (SIGTERM); no file written\n");
}

} // namespace
