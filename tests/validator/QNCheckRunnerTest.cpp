// The runner's schedule, against a stand-in probe (a shell script that speaks the protocol): a
// probe serves one check after another only while its checks pass and its process stays clean,
// a crash in a shared probe is the check's that ran, the checks after it still run, a check that
// measures runs with nothing beside it, and side by side gives the results of one at a time.
#include "QNCheckRunner.h"
#include "QNProbeSession.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Answers by the check's name: fine.* passes, fail.* fails, crash.* ends the probe with SIGSEGV,
// dirty.* passes but leaves the process dirty, timed.* passes and writes down how many checks
// were running meanwhile, itself included, and waits.* passes once another check runs beside it
// (or after 5 s) and writes down which. Every check writes "PID NAME" to checks.log, and one
// that runs holds a file running.PID for at least 0.3 s.
constexpr const char *kStandInProbe = R"sh(#!/bin/sh
cd "$(dirname "$0")"
dirty=clean
while IFS='	' read -r verb name seed; do
  case $verb in
  hello) printf 'ok\tdriftel-probe\t2\tx86-64\n' ;;
  check)
    echo "$$ $name" >>checks.log
    case $name in crash.*) kill -SEGV $$ ;; esac
    touch running.$$
    status=pass
    case $name in
    fail.*) status=fail ;;
    dirty.*) dirty=dirty ;;
    timed.*)
      sleep 0.3
      set -- running.*
      echo "$name $#" >>timed.log ;;
    waits.*)
      met=alone
      tick=0
      while [ $tick -lt 50 ]; do
        set -- running.*
        if [ $# -gt 1 ]; then met=met; break; fi
        sleep 0.1
        tick=$((tick + 1))
      done
      echo "$name $met" >>waits.log ;;
    esac
    sleep 0.3
    rm -f running.$$
    printf 'result\t%s\tsaid so\t0000000000000000\t\nok\n' $status ;;
  state) printf 'ok\t%s\n' $dirty ;;
  quit) exit 0 ;;
  *) printf 'error\tunknown request\n' ;;
  esac
done
)sh";

class StandInProbe : public testing::Test {
protected:
  void SetUp() override {
    const auto script = m_folder.path() / "probe.sh";
    std::ofstream(script) << kStandInProbe;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("DRIFTEL_PROBE_X86_64", script.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DRIFTEL_PROBE_X86_64"); }

  std::vector<QNCheckResult> run(const std::vector<QNCheckRunner::Listing> &checks,
                                 unsigned jobs) const {
    QNCheckRunnerOptions options;
    options.jobs = jobs;
    options.timeout = std::chrono::seconds(60); // a loaded machine starts a shell slowly
    // The library is only read for its header: any x86-64 ELF library will do.
    return QNCheckRunner(DRIFTEL_LIBRARY, options).run(checks);
  }
  // Each line of a log the stand-in wrote, as its words.
  std::vector<std::vector<std::string>> log(const char *name) const {
    std::ifstream file(m_folder.path() / name);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(file, line);) {
      std::istringstream words(line);
      lines.emplace_back();
      for (std::string word; words >> word;) {
        lines.back().push_back(word);
      }
    }
    return lines;
  }
  void clearLogs() const {
    std::filesystem::remove(m_folder.path() / "checks.log");
    std::filesystem::remove(m_folder.path() / "timed.log");
    std::filesystem::remove(m_folder.path() / "waits.log");
  }

  ScratchFolder m_folder;
};

QNCheckRunner::Listing check(const std::string &name) {
  return {name, "", name.rfind("timed.", 0) == 0 ? "measurement" : "interface"};
}

TEST_F(StandInProbe, AProbeServesTheNextCheckOnlyAfterACleanPass) {
  const std::vector<QNCheckRunner::Listing> checks{
      check("fine.a"), check("fine.b"),  check("crash.c"), check("fine.d"), check("fail.e"),
      check("fine.f"), check("dirty.g"), check("fine.h"),  check("fine.i")};
  const std::vector<QNCheckResult> results = run(checks, 1);
  ASSERT_EQ(results.size(), checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].name);
    EXPECT_EQ(results[i].name, checks[i].name);
    const char expected = checks[i].name[1];
    const QNCheckStatus status = expected == 'r'   ? QNCheckStatus::Crash
                                 : expected == 'a' ? QNCheckStatus::Fail
                                                   : QNCheckStatus::Pass;
    EXPECT_EQ(results[i].status, status) << results[i].reason;
  }
  EXPECT_EQ(results[2].signal_name, "SIGSEGV");

  // Which probe ran each check: a new one after the crash, the failure and the dirty pass.
  const auto ran = log("checks.log");
  ASSERT_EQ(ran.size(), checks.size());
  std::map<std::string, std::string> probe_of;
  for (const auto &line : ran) {
    ASSERT_EQ(line.size(), 2u);
    probe_of[line[1]] = line[0];
  }
  EXPECT_EQ(probe_of["fine.a"], probe_of["fine.b"]);
  EXPECT_EQ(probe_of["fine.b"], probe_of["crash.c"]);
  EXPECT_NE(probe_of["crash.c"], probe_of["fine.d"]);
  EXPECT_EQ(probe_of["fine.d"], probe_of["fail.e"]);
  EXPECT_NE(probe_of["fail.e"], probe_of["fine.f"]);
  EXPECT_EQ(probe_of["fine.f"], probe_of["dirty.g"]);
  EXPECT_NE(probe_of["dirty.g"], probe_of["fine.h"]);
  EXPECT_EQ(probe_of["fine.h"], probe_of["fine.i"]);
}

TEST_F(StandInProbe, SideBySideGivesTheResultsOfOneAtATimeAndMeasuresAlone) {
  std::vector<QNCheckRunner::Listing> checks;
  for (const char *name : {"waits.1", "fine.2", "crash.3", "fail.4", "dirty.5", "fine.6", "timed.7",
                           "fine.8", "crash.9", "fine.10", "fine.11", "timed.12"}) {
    checks.push_back(check(name));
  }
  const std::vector<QNCheckResult> alone = run(checks, 1);
  for (const unsigned jobs : {2U, 4U}) {
    SCOPED_TRACE(jobs);
    clearLogs();
    const std::vector<QNCheckResult> side_by_side = run(checks, jobs);
    ASSERT_EQ(side_by_side.size(), alone.size());
    for (size_t i = 0; i < alone.size(); ++i) {
      SCOPED_TRACE(alone[i].name);
      EXPECT_EQ(side_by_side[i].name, alone[i].name);
      EXPECT_EQ(side_by_side[i].status, alone[i].status);
      EXPECT_EQ(side_by_side[i].reason, alone[i].reason);
      EXPECT_EQ(side_by_side[i].signal_name, alone[i].signal_name);
    }
    // Each timed check saw its own running file and no other.
    const auto timed = log("timed.log");
    ASSERT_EQ(timed.size(), 2u);
    for (const auto &line : timed) {
      ASSERT_EQ(line.size(), 2u);
      EXPECT_EQ(line[1], "1") << line[0];
    }
    // The first check saw another run beside it.
    const auto waits = log("waits.log");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], (std::vector<std::string>{"waits.1", "met"}));
  }
}

struct StateCase {
  std::string library; // a fixture's file name in FAULTY_LIBRARY_DIR, or "driftel"
  std::string check;
  std::string state; // "clean", or a word of what the probe calls dirty
};

void PrintTo(const StateCase &state, std::ostream *out) {
  *out << state.library << " " << state.check;
}

class ProbeState : public testing::TestWithParam<StateCase> {};

// The real probe tells what a check left in its process: the library still loaded, a thread
// still running, a signal handler replaced; a check that leaves nothing leaves it clean.
TEST_P(ProbeState, TellsWhatACheckLeftBehind) {
  const StateCase &param = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (param.check == "realtime.no-allocation") {
    GTEST_SKIP() << "a sanitizer build's probe traps no system calls, so parks no thread";
  }
#endif
  const std::string library = param.library == "driftel"
                                  ? std::string(DRIFTEL_LIBRARY)
                                  : std::string(FAULTY_LIBRARY_DIR) + "/" + param.library;
  // The probe beside the tool, not beside this test.
  const auto probe = std::filesystem::path(DRIFTEL_TOOL).parent_path() / "../probe/driftel-probe";
  ::setenv("DRIFTEL_PROBE_X86_64", probe.c_str(), 1);
  QNProbeSession session(library);
  ::unsetenv("DRIFTEL_PROBE_X86_64");
  const auto answer = session.ask({{"check", param.check, "1"}}, std::chrono::seconds(60));
  EXPECT_EQ(answer.front().at(1), "pass");
  const auto state = session.ask({{"state"}}, std::chrono::seconds(60));
  ASSERT_EQ(state.size(), 1u);
  if (param.state == "clean") {
    EXPECT_EQ(state.back(), (std::vector<std::string>{"ok", "clean"}));
  } else {
    ASSERT_EQ(state.back().size(), 3u);
    EXPECT_EQ(state.back()[1], "dirty");
    EXPECT_NE(state.back()[2].find(param.state), std::string::npos) << state.back()[2];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ProbeState,
    testing::Values(StateCase{"driftel", "library.exports", "clean"},
                    StateCase{"driftel", "processing.outputs-written", "clean"},
                    StateCase{"libqn_plain_module.so", "lifecycle.load-unload", "clean"},
                    // The check sets the control state a host might run with, and puts the
                    // probe's back.
                    StateCase{"driftel", "robustness.fp-state", "clean"},
                    // The check watches system calls on a thread that never ends.
                    StateCase{"driftel", "realtime.no-allocation", "threads"},
                    StateCase{"libqn_lingering_handler.so", "record.fields", "handler"},
                    StateCase{"libqn_lingering_loaded.so", "record.fields", "stays loaded"}));

} // namespace
