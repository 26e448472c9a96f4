// The child process runner tells an answer, a crash, an early exit and a hang apart.
#include "QNChildProcess.h"
#include "QNValidator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(QNChildProcess, ReturnsTheWorksAnswer) {
  // 100000 bytes exceeds Linux's default 64 KiB pipe buffer, so this shows a large answer comes
  // back whole.
  const QNChildOutcome outcome = QNChildProcess::run([] { return std::string(100000, 'x'); }, 5s);
  EXPECT_EQ(outcome.end, QNChildEnd::Finished);
  EXPECT_EQ(outcome.output, std::string(100000, 'x'));
}

TEST(QNChildProcess, NamesTheSignalThatEndedTheChild) {
  for (const auto &[number, name] : {std::pair{SIGSEGV, "SIGSEGV"}, std::pair{SIGABRT, "SIGABRT"},
                                     std::pair{SIGFPE, "SIGFPE"}}) {
    SCOPED_TRACE(name);
    const int signal_number = number;
    const QNChildOutcome outcome = QNChildProcess::run(
        [signal_number] {
          // Restores the default action so that raising the signal ends the child; "survived"
          // would only come back if it did not.
          std::signal(signal_number, SIG_DFL);
          std::raise(signal_number);
          return std::string("survived");
        },
        5s);
    EXPECT_EQ(outcome.end, QNChildEnd::Crashed);
    EXPECT_EQ(outcome.signal_name, name);
  }
}

TEST(QNChildProcess, TellsAnEarlyExitFromAnAnswer) {
  // _Exit never returns, so no answer is produced and status 7 must be reported as Exited.
  const QNChildOutcome outcome = QNChildProcess::run([]() -> std::string { std::_Exit(7); }, 5s);
  EXPECT_EQ(outcome.end, QNChildEnd::Exited);
  EXPECT_EQ(outcome.exit_status, 7);
}

TEST(QNChildProcess, KillsAChildThatOutlivesTheTimeout) {
  const QNChildOutcome outcome = QNChildProcess::run(
      [] {
        // pause() never ends the loop, so only the 200 ms timeout does; seconds below 5 shows the
        // child was killed promptly.
        for (;;) {
          pause();
        }
        return std::string();
      },
      200ms);
  EXPECT_EQ(outcome.end, QNChildEnd::TimedOut);
  EXPECT_LT(outcome.seconds, 5.0);
}

// A validator killed from outside (a CI timeout, say) must not leave a hanging check spinning.
TEST(QNChildProcess, AChildDoesNotOutliveItsParent) {
  // The orphaned check comes to this process, which can then tell when it ends and reap it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Carries the pid of the check's process from the grandchild back to this test.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  // This forked process stands in for the validator, and run() inside it forks the check.
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(channel[0]);
    QNChildProcess::run(
        [&] {
          const pid_t self = getpid();
          if (::write(channel[1], &self, sizeof self) != sizeof self) {
            std::_Exit(1);
          }
          for (;;) {
            pause();
          }
          return std::string();
        },
        60s);
    // Reached only if run() returns, which the SIGKILL below prevents.
    std::_Exit(0);
  }
  ::close(channel[1]);
  pid_t child = 0;
  const ssize_t got = ::read(channel[0], &child, sizeof child);
  ::close(channel[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  // Killing the middle process leaves the check orphaned, and it must then end by itself.
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  pid_t reaped = 0;
  // Polls for up to 500 × 10 ms = 5 s; WNOHANG returns 0 while the check is still alive.
  for (int i = 0; i < 500 && reaped == 0; ++i) {
    reaped = waitpid(child, &status, WNOHANG);
    if (reaped == 0) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Kills a surviving check so a failing test leaves no process behind.
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  // Turns off the subreaper role for the tests that follow.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(reaped, child) << "the check's process outlived the validator";
}

TEST(QNValidator, SelectsChecksByIncludeAndExcludePatterns) {
  const auto names = [](const std::vector<QNValidatorCheck> &checks) {
    std::vector<std::string> list;
    for (const QNValidatorCheck &check : checks) {
      list.emplace_back(check.name);
    }
    return list;
  };
  // QNValidator's table differs from the catalog's: record.* gives two names here.
  EXPECT_EQ(names(QNValidator::select({"record.*"}, {})),
            (std::vector<std::string>{"record.fields", "record.shared-entries"}));
  EXPECT_EQ(names(QNValidator::select({"record.*", "cost"}, {"*shared*"})),
            (std::vector<std::string>{"record.fields", "cost"}));
  EXPECT_TRUE(QNValidator::select({"no-such-check"}, {}).empty());
  EXPECT_EQ(QNValidator::select({}, {}).size(), QNValidator::select({"*"}, {}).size());
}

TEST(QNValidator, ExitStatusPutsCrashesAboveFailuresAboveWarnings) {
  // Builds a result for each given status and returns the exit status QNValidator computes for
  // them.
  const auto with = [](std::initializer_list<QNCheckStatus> statuses) {
    std::vector<QNCheckResult> results;
    for (const QNCheckStatus status : statuses) {
      results.push_back(QNCheckResult::with(status, "x"));
    }
    return QNValidator::exitStatus(results);
  };
  using enum QNCheckStatus;
  // Warnings and skips still exit 0, a failure exits 1, and a crash or hang exits 2 even next to a
  // failure.
  EXPECT_EQ(with({Pass, Warning, Skipped}), 0);
  EXPECT_EQ(with({Pass, Fail}), 1);
  EXPECT_EQ(with({Fail, Hang}), 2);
  EXPECT_EQ(with({Crash, Pass}), 2);
}

} // namespace
