// Every terminating signal a handler can catch ends a render cleanly: no temporary file left, one
// line naming the signal, and the process ends by that signal, so a shell loop stops at Ctrl-C.
// Also while the plot is being written, and after the files are in place.
#include "TestFiles.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

struct SignalCase {
  int signal_number;
  std::string name;
};

TEST(RenderSignals, EveryTerminatingSignalEndsTheRenderCleanlyAndByThatSignal) {
  const std::vector<SignalCase> cases{
      {SIGINT, "SIGINT"},
      {SIGTERM, "SIGTERM"},
      {SIGHUP, "SIGHUP"},
      {SIGQUIT, "SIGQUIT"},
      {SIGALRM, "SIGALRM"},
      {SIGUSR1, "SIGUSR1"},
      {SIGUSR2, "SIGUSR2"},
      {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"},
      {SIGPROF, "SIGPROF"},
      {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},
      {SIGTRAP, "SIGTRAP"},
      {SIGPWR, "SIGPWR"},
      {SIGSTKFLT, "SIGSTKFLT"},
      {SIGRTMIN, "SIGRTMIN+0"},
      {SIGRTMIN + 5, "SIGRTMIN+5"},
      {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
  };
  for (const SignalCase &one : cases) {
    SCOPED_TRACE(one.name);
    const ScratchFolder folder;
    const pid_t child =
        startRender(folder, {DRIFTEL_LIBRARY, "--samples", "400000000", "--block-size", "1", "-o",
                             "long.wav", "--csv", "long.csv", "-q"});
    ASSERT_GT(child, 0);
    waitForFiles(folder, 3);
    ASSERT_EQ(kill(child, one.signal_number), 0);
    EXPECT_EQ(waitForEnd(child), -one.signal_number);
    EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
    EXPECT_EQ(errorText(folder),
              "driftel render: error: interrupted (" + one.name + "); no file written\n");
  }
}

// nohup ignores SIGHUP and a shell's background job SIGINT and SIGQUIT: those stay ignored, and
// the render goes on until a signal that was not ignored comes.
TEST(RenderSignals, AnInheritedIgnoredSignalStaysIgnored) {
  const ScratchFolder folder;
  const pid_t child = startRender(
      folder,
      {DRIFTEL_LIBRARY, "--samples", "400000000", "--block-size", "1", "-o", "long.wav", "-q"},
      {SIGHUP, SIGINT, SIGQUIT});
  ASSERT_GT(child, 0);
  waitForFiles(folder, 2);
  for (const int ignored : {SIGHUP, SIGINT, SIGQUIT}) {
    ASSERT_EQ(kill(child, ignored), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "an ignored signal ended the render";
  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_EQ(waitForEnd(child), -SIGTERM);
  EXPECT_EQ(errorText(folder), "driftel render: error: interrupted (SIGTERM); no file written\n");
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt"}));
}

// `driftel render ... --raw - | head -c 1000`: the reader goes, the render ends by SIGPIPE
// without a word and leaves no file.
TEST(RenderSignals, AReaderThatStopsReadingEndsTheRenderQuietly) {
  const ScratchFolder folder;
  const std::string command = "cd '" + folder.path().string() + "' && bash -c \"'" + DRIFTEL_TOOL +
                              "' render '" + DRIFTEL_LIBRARY +
                              "' -n 50000000 --no-plot -q -o a.wav --raw - 2>err.txt | head -c "
                              "1000 >/dev/null; echo \\${PIPESTATUS[0]} >status.txt\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fileBytes(folder.path() / "status.txt"), std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(fileBytes(folder.path() / "err.txt"), "");
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt", "status.txt"}));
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
  // The render has drawn and is writing the plot once the pipe, which nobody reads, is full: the
  // writer then waits inside its write. A sanitizer build on a busy machine takes a while.
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  int queued = 0;
  for (int i = 0; i < 6000 && queued < capacity; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
  }
  ASSERT_EQ(queued, capacity) << "the render never filled the plot's pipe";
  ASSERT_EQ(kill(child, SIGINT), 0);
  EXPECT_EQ(waitForEnd(child), -SIGINT);
  close(reader);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt", "plot.fifo"}));
  EXPECT_EQ(errorText(folder), "driftel render: error: interrupted (SIGINT); no file written (the "
                               "output to 'plot.fifo' stops short)\n");
}

// A signal after the commit: the files are in place and new, so the run says so, not that it
// failed, and still ends by the signal. The summary's standard output is a pipe the test keeps
// full, so the render waits there, files written, until the signal comes.
TEST(RenderSignals, ASignalAfterTheFilesAreInPlaceDoesNotCallTheRunFailed) {
  const ScratchFolder folder;
  int summary[2];
  ASSERT_EQ(pipe(summary), 0);
  ASSERT_EQ(fcntl(summary[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(summary[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(summary[1], F_SETFL, 0), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(summary[1], STDOUT_FILENO), STDOUT_FILENO);
  const pid_t child =
      startRender(folder, {DRIFTEL_LIBRARY, "-n", "1000", "--no-plot", "-o", "a.wav"});
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(summary[1]);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 1000 && !std::filesystem::exists(folder.path() / "a.wav"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_EQ(waitForEnd(child), -SIGTERM);
  close(summary[0]);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"a.wav", "err.txt"}));
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "a.wav"), 80u + 4u * 1000u);
  EXPECT_EQ(errorText(folder),
            "driftel render: interrupted (SIGTERM) after every file was written\n");
}

} // namespace
