// Every terminating signal a handler can catch ends a render cleanly: no temporary file left,
// exit 1, one line naming the signal. Also while the plot is being written.
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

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

int waitExit(pid_t child) {
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
}

struct SignalCase {
  int signal_number;
  const char *name;
};

TEST(RenderSignals, EveryTerminatingSignalEndsTheRenderCleanly) {
  const std::vector<SignalCase> cases{
      {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"},
  };
  for (const SignalCase &one : cases) {
    SCOPED_TRACE(one.name);
    const ScratchFolder folder;
    const pid_t child =
        startRender(folder, {DRIFTEL_LIBRARY, "--samples", "400000000", "--block-size", "1", "-o",
                             "long.wav", "--csv", "long.csv", "-q"});
    ASSERT_GT(child, 0);
    waitForFiles(folder, 4);
    ASSERT_EQ(kill(child, one.signal_number), 0);
    EXPECT_EQ(waitExit(child), 1);
    EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
    EXPECT_EQ(errorText(folder), std::string("driftel render: error: interrupted (") + one.name +
                                     "); no file written\n");
  }
}

// The plot goes to a FIFO whose reader does not read: the render is past its samples and stuck
// writing the plot when Ctrl-C comes. It must not be swallowed.
TEST(RenderSignals, AnInterruptWhileThePlotIsWrittenIsNotSwallowed) {
  const ScratchFolder folder;
  ASSERT_EQ(mkfifo((folder.path() / "plot.fifo").c_str(), 0600), 0);
  const pid_t child = startRender(
      folder, {DRIFTEL_LIBRARY, "--seconds", "3", "-o", "a.wav", "--svg", "plot.fifo", "-q"});
  ASSERT_GT(child, 0);
  const int reader = open((folder.path() / "plot.fifo").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // Time to render, draw, and fill the pipe.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(kill(child, SIGINT), 0);
  EXPECT_EQ(waitExit(child), 1);
  close(reader);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt", "plot.fifo"}));
  EXPECT_EQ(errorText(folder), "driftel render: error: interrupted (SIGINT); no file written (the "
                               "output to 'plot.fifo' stops short)\n");
}

} // namespace
