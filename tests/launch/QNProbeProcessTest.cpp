// The probe process runner: an answer, a crash, an early exit and a hang told apart, a deadline
// on every wait, and no probe outliving driftel. Small shell scripts stand in for probes.
#include "QNProbeProcess.h"
#include "QNCheckRunner.h"
#include "QNToolError.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = QNProbeProcess::Clock;

QNProbeProcess shell(const std::string &script) {
  return QNProbeProcess({{"/bin/sh", "-c", script}});
}

TEST(QNProbeProcess, ReadsTheAnswerAndTheSamplesAfterIt) {
  QNProbeProcess probe = shell("read request; printf 'ok\\t%s\\n' \"$request\"; printf 'abcd'");
  ASSERT_TRUE(probe.send("hello\n"));
  EXPECT_EQ(probe.readLine(Clock::now() + 5s), "ok\thello");
  char bytes[4];
  ASSERT_TRUE(probe.readExact(bytes, 4, Clock::now() + 5s));
  EXPECT_EQ(std::string(bytes, 4), "abcd");
  EXPECT_EQ(probe.readLine(Clock::now() + 5s), std::nullopt);
  const QNProbeExit exit = probe.finish(Clock::now() + 5s);
  EXPECT_EQ(exit.kind, QNProbeExit::Kind::Exited);
  EXPECT_EQ(exit.status, 0);
}

TEST(QNProbeProcess, TellsHowTheProbeEnded) {
  struct Case {
    const char *script;
    QNProbeExit::Kind kind;
    int status;
    const char *signal_name;
  };
  for (const Case &c : {Case{"kill -SEGV $$", QNProbeExit::Kind::Signalled, 0, "SIGSEGV"},
                        Case{"kill -ABRT $$", QNProbeExit::Kind::Signalled, 0, "SIGABRT"},
                        Case{"exit 7", QNProbeExit::Kind::Exited, 7, ""},
                        Case{"exit 0", QNProbeExit::Kind::Exited, 0, ""}}) {
    SCOPED_TRACE(c.script);
    QNProbeProcess probe = shell(c.script);
    EXPECT_EQ(probe.readLine(Clock::now() + 5s), std::nullopt);
    const QNProbeExit exit = probe.finish(Clock::now() + 5s);
    EXPECT_EQ(exit.kind, c.kind);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.signal_name, c.signal_name);
  }
}

TEST(QNProbeProcess, EveryWaitHasADeadline) {
  {
    SCOPED_TRACE("silent while it runs");
    // exec: the probe is the sleeping process itself, and nothing else holds the test's output.
    QNProbeProcess probe = shell("exec sleep 60");
    const auto start = Clock::now();
    EXPECT_THROW(probe.readLine(Clock::now() + 200ms), QNProbeProcess::Timeout);
    EXPECT_EQ(probe.kill().kind, QNProbeExit::Kind::Killed);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  {
    SCOPED_TRACE("closes its output, then hangs");
    QNProbeProcess probe = shell("exec >&-; sleep 60");
    const auto start = Clock::now();
    EXPECT_EQ(probe.readLine(Clock::now() + 5s), std::nullopt);
    EXPECT_EQ(probe.finish(Clock::now() + 200ms).kind, QNProbeExit::Kind::Killed);
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// A helper process the module starts keeps no pipe of driftel's open, and goes with the probe.
TEST(QNProbeProcess, AHelperTheProbeStartsDoesNotHoldItsOutput) {
  QNProbeProcess probe = shell("sleep 60 & echo done");
  EXPECT_EQ(probe.readLine(Clock::now() + 5s), "done");
  const auto start = Clock::now();
  const QNProbeExit exit = probe.finish(Clock::now() + 5s);
  EXPECT_EQ(exit.kind, QNProbeExit::Kind::Exited);
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(QNProbeProcess, ARefusedStartIsAnErrorNamingTheProbe) {
  try {
    QNProbeProcess probe(
        std::vector<std::vector<std::string>>{{"/nonexistent/driftel-probe", "x"}});
    FAIL() << "started";
  } catch (const QNToolError &error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/driftel-probe"), std::string::npos);
  }
}

TEST(QNProbeProcess, SendingToAProbeThatEndedIsFalseNotSIGPIPE) {
  QNProbeProcess probe = shell("exit 0");
  probe.finish(Clock::now() + 5s);
  EXPECT_FALSE(probe.send(std::string(1 << 20, 'x')));
}

// A validator killed from outside (a CI timeout, say) must not leave a hanging probe spinning.
TEST(QNProbeProcess, AProbeDoesNotOutliveDriftel) {
  // The orphaned probe comes to this process, which can then tell when it ends and reap it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(channel[0]);
    // exec: the probe is the sleeping process itself, and nothing else holds the test's output.
    QNProbeProcess probe = shell("exec sleep 60");
    const pid_t child = probe.pid();
    if (::write(channel[1], &child, sizeof child) != sizeof child) {
      std::_Exit(1);
    }
    for (;;) {
      pause();
    }
  }
  ::close(channel[1]);
  pid_t child = 0;
  const ssize_t got = ::read(channel[0], &child, sizeof child);
  ::close(channel[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  pid_t reaped = 0;
  for (int i = 0; i < 500 && reaped == 0; ++i) {
    reaped = waitpid(child, &status, WNOHANG);
    if (reaped == 0) {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(reaped, child) << "the probe outlived driftel";
}

TEST(QNCheckRunner, ExitStatusPutsCrashesAboveFailuresAboveWarnings) {
  const auto with = [](std::initializer_list<QNCheckStatus> statuses) {
    std::vector<QNCheckResult> results;
    for (const QNCheckStatus status : statuses) {
      results.push_back(QNCheckResult::with(status, "x"));
    }
    return QNCheckRunner::exitStatus(results);
  };
  using enum QNCheckStatus;
  EXPECT_EQ(with({Pass, Warning, Skipped}), 0);
  EXPECT_EQ(with({Pass, Fail}), 1);
  EXPECT_EQ(with({Fail, Hang}), 2);
  EXPECT_EQ(with({Crash, Pass}), 2);
}

} // namespace
