// The i386 build of Driftel, run by driftel in the i386 probe (directly, or under qemu where the
// machine runs no 32-bit code): it passes every check and renders the same bits as the x86-64
// build, with fixed and with random blocks.
#include "TestFiles.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

const std::filesystem::path kI386Library =
    std::filesystem::path(DRIFTEL_I386_BUILD_DIR) / "module/libdriftel.so";
const std::filesystem::path kI386Probe =
    std::filesystem::path(DRIFTEL_I386_BUILD_DIR) / "probe/driftel-probe";

bool i386Built() {
  return std::filesystem::is_regular_file(kI386Library) &&
         std::filesystem::is_regular_file(kI386Probe);
}

TEST(CrossTarget, TheI386LibraryPassesEveryCheckInItsOwnProbe) {
  if (!i386Built()) {
    GTEST_SKIP() << "the i386 preset is not built (" << kI386Library << ")";
  }
  const ScratchFolder folder;
  const ToolResult result = folder.run({"validate", kI386Library.string(), "--seed", "21",
                                        "--timeout", "120", "--exclude", "performance.*"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(" 0 failed, 0 crashed, 0 hung, "), std::string::npos) << result.out;
  // The one skip: system calls are trapped for x86-64 code only.
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // A result row: the check's name, then its status.
    if (line.find(" skipped ") != std::string::npos && line.find('.') < line.find(' ')) {
      EXPECT_EQ(line.rfind("realtime.no-system-call ", 0), 0u) << line;
    }
  }
}

TEST(CrossTarget, TheI386LibraryRendersTheSameBitsAsTheNativeOne) {
  if (!i386Built()) {
    GTEST_SKIP() << "the i386 preset is not built (" << kI386Library << ")";
  }
  const ScratchFolder folder;
  for (const auto &blocks : std::vector<std::vector<std::string>>{
           {"--block-size", "512"}, {"--block-size", "700", "--random-blocks", "--seed", "5"}}) {
    SCOPED_TRACE(blocks.back());
    for (const auto &[library, name] : {std::pair{std::string(DRIFTEL_LIBRARY), "native.raw"},
                                        std::pair{kI386Library.string(), "i386.raw"}}) {
      std::vector<std::string> arguments{"render",
                                         library,
                                         "--seconds",
                                         "3",
                                         "--pin",
                                         "Freq=4.5",
                                         "--pin",
                                         "Rise=0.3",
                                         "--raw",
                                         name,
                                         "--no-plot",
                                         "--wav",
                                         std::string(name) + ".wav"};
      arguments.insert(arguments.end(), blocks.begin(), blocks.end());
      const ToolResult result = folder.run(arguments);
      ASSERT_EQ(result.status, 0) << result.out << result.err;
    }
    const std::string native = fileBytes(folder.path() / "native.raw");
    EXPECT_EQ(native.size(), 3u * 44100u * 4u);
    EXPECT_TRUE(native == fileBytes(folder.path() / "i386.raw"));
  }
}

// The plain-C fixtures built for i386, each harming its host in one way, are caught in the i386
// probe by the check meant for each, with the call and the state named; their sound twins pass
// the same checks. Only the check meant for each runs: the whole catalogue is the native tests'.
TEST(CrossTarget, EachI386FixtureIsJudgedByTheCheckMeantForIt) {
  const std::filesystem::path fixtures =
      std::filesystem::path(DRIFTEL_I386_BUILD_DIR) / "tests/validator";
  if (!i386Built() ||
      !std::filesystem::is_regular_file(fixtures / "libqn_variant_undisturbed.so")) {
    GTEST_SKIP() << "the i386 preset's fixtures are not built (" << fixtures << ")";
  }
  struct Row {
    std::string library;
    std::string check;
    std::string status;
    std::string says;
  };
  const std::vector<Row> rows{
      {"faulty_leaves_directory", "robustness.process-state", "fail",
       "process routine left the current directory: '"},
      {"faulty_leaves_signal", "robustness.process-state", "fail",
       "makeModule left the disposition of SIGPIPE: SIG_DFL -> SIG_IGN"},
      {"faulty_leaves_mask", "robustness.process-state", "fail",
       "event callback left the signal mask: nothing blocked -> blocks SIGUSR1"},
      {"faulty_leaves_environment", "robustness.process-state", "fail",
       "unloading the library left environment variable QN_DISTURBED: unset -> '1'"},
      {"faulty_leaves_x87", "robustness.fp-state", "fail", "x87 control word 0x037F -> 0x007F"},
      {"faulty_leaves_thread", "lifecycle.threads-ended", "fail",
       "is still running after MOD_CLOSE"},
      {"faulty_leaves_descriptor", "lifecycle.descriptors-kept", "fail", "50 '/dev/null'"},
      {"faulty_touches_fresh_memory", "realtime.no-page-fault", "fail",
       "touched memory it had not touched before"},
      {"faulty_shares_scratch", "processing.parallel-instances", "fail", "(alone vs at once)"},
      {"variant_undisturbed", "robustness.process-state", "pass", ""},
      {"variant_undisturbed", "realtime.no-page-fault", "pass", ""},
      {"variant_undisturbed", "lifecycle.descriptors-kept", "pass", ""},
      {"variant_undisturbed", "processing.parallel-instances", "pass", ""},
      {"variant_worker_joined_at_close", "lifecycle.threads-ended", "pass", ""},
  };
  const ScratchFolder folder;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.library + " " + row.check);
    const std::string library = (fixtures / ("libqn_" + row.library + ".so")).string();
    const ToolResult result = folder.run(
        {"validate", library, "--seed", "5", "--timeout", "120", "--include", row.check});
    EXPECT_EQ(result.status, row.status == "pass" ? 0 : 1) << result.out << result.err;
    std::istringstream lines(result.out);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(row.check + " ", 0) == 0) {
        found = true;
        EXPECT_NE(line.find(" " + row.status + " "), std::string::npos) << line;
        EXPECT_NE(line.find(row.says), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(found) << result.out;
  }
}

// The sound plain-C modules in pin layouts of their own, built for i386, pass in the i386 probe
// the checks a layout could trip: the pin table and the host's pin counts, the buffers of every
// pin, the events for every pin. One validation per layout; the whole catalogue is the native
// tests'.
TEST(CrossTarget, EachI386PinLayoutPassesTheChecksItCouldTrip) {
  const std::filesystem::path fixtures =
      std::filesystem::path(DRIFTEL_I386_BUILD_DIR) / "tests/validator";
  if (!i386Built() || !std::filesystem::is_regular_file(fixtures / "libqn_variant_shape_sink.so")) {
    GTEST_SKIP() << "the i386 preset's fixtures are not built (" << fixtures << ")";
  }
  const ScratchFolder folder;
  for (const std::string shape : {"sink", "wide", "outputs_first"}) {
    SCOPED_TRACE(shape);
    std::vector<std::string> arguments{
        "validate",  (fixtures / ("libqn_variant_shape_" + shape + ".so")).string(),
        "--seed",    "5",
        "--timeout", "120"};
    // What each layout could trip: the pin table, the host's pin counts, and its pins' buffers
    // and events.
    const std::map<std::string, std::vector<std::string>> checks_of{
        {"sink",
         {"dispatcher.pin-table", "lifecycle.pin-count", "processing.guard-zones",
          "processing.inputs-untouched", "events.pin-status"}},
        {"wide",
         {"dispatcher.pin-table", "lifecycle.pin-count", "processing.guard-zones",
          "processing.outputs-written", "events.pin-status"}},
        {"outputs_first",
         {"dispatcher.pin-table", "lifecycle.pin-count", "processing.outputs-written",
          "processing.inputs-untouched", "robustness.output-aliasing"}}};
    const std::vector<std::string> &checks = checks_of.at(shape);
    for (const std::string &check : checks) {
      arguments.insert(arguments.end(), {"--include", check});
    }
    const ToolResult result = folder.run(arguments);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(std::to_string(checks.size()) +
                              " passed, 0 warnings, 0 failed, 0 crashed, 0 hung, 0 skipped"),
              std::string::npos)
        << result.out;
  }
}

// The committed golden output, the reference a release is checked against, is what every build
// of Driftel renders, bit for bit.
TEST(CrossTarget, EveryBuildRendersTheGoldenOutput) {
  const ScratchFolder folder;
  std::vector<std::string> libraries{DRIFTEL_LIBRARY};
  if (i386Built()) {
    libraries.push_back(kI386Library.string());
  }
  for (const std::string &library : libraries) {
    SCOPED_TRACE(library);
    const ToolResult result =
        folder.run({"render", library, "--rate", "44100", "--seconds", "2", "--block-size", "512",
                    "--wav", "golden.wav", "--no-plot", "--quiet", "--expect", DRIFTEL_GOLDEN_WAV});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
}

} // namespace
