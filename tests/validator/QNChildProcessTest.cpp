// The child process runner tells an answer, a crash, an early exit and a hang apart.
#include "QNChildProcess.h"
#include "QNValidator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

TEST(QNChildProcess, ReturnsTheWorksAnswer) {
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
  const QNChildOutcome outcome = QNChildProcess::run([]() -> std::string { std::_Exit(7); }, 5s);
  EXPECT_EQ(outcome.end, QNChildEnd::Exited);
  EXPECT_EQ(outcome.exit_status, 7);
}

TEST(QNChildProcess, KillsAChildThatOutlivesTheTimeout) {
  const QNChildOutcome outcome = QNChildProcess::run(
      [] {
        for (;;) {
          pause();
        }
        return std::string();
      },
      200ms);
  EXPECT_EQ(outcome.end, QNChildEnd::TimedOut);
  EXPECT_LT(outcome.seconds, 5.0);
}

TEST(QNValidator, SelectsChecksByIncludeAndExcludePatterns) {
  const auto names = [](const std::vector<QNValidatorCheck> &checks) {
    std::vector<std::string> list;
    for (const QNValidatorCheck &check : checks) {
      list.emplace_back(check.name);
    }
    return list;
  };
  EXPECT_EQ(names(QNValidator::select({"record.*"}, {})),
            (std::vector<std::string>{"record.fields", "record.shared-entries"}));
  EXPECT_EQ(names(QNValidator::select({"record.*", "cost"}, {"*shared*"})),
            (std::vector<std::string>{"record.fields", "cost"}));
  EXPECT_TRUE(QNValidator::select({"no-such-check"}, {}).empty());
  EXPECT_EQ(QNValidator::select({}, {}).size(), QNValidator::select({"*"}, {}).size());
}

TEST(QNValidator, ExitStatusPutsCrashesAboveFailuresAboveWarnings) {
  const auto with = [](std::initializer_list<QNCheckStatus> statuses) {
    std::vector<QNCheckResult> results;
    for (const QNCheckStatus status : statuses) {
      results.push_back(QNCheckResult::with(status, "x"));
    }
    return QNValidator::exitStatus(results);
  };
  using enum QNCheckStatus;
  EXPECT_EQ(with({Pass, Warning, Skipped}), 0);
  EXPECT_EQ(with({Pass, Fail}), 1);
  EXPECT_EQ(with({Fail, Hang}), 2);
  EXPECT_EQ(with({Crash, Pass}), 2);
}

} // namespace
