// driftel.dll run by the real Windows loader: the Win32 probe under Wine. It passes every check,
// renders the same bits as the native library and the release's golden file, and each known-bad
// fixture DLL is caught by the check meant for it. The tests run driftel as a user does, here:
// driftel runs the probe under Wine directly where this machine runs 32-bit code, else in the
// Wine session's virtual machine (the one the test run keeps, or one of its own). Where neither
// can run these tests are skipped with the reason, and driftel's one-line refusal is tested
// instead.
#include "TestFiles.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

const std::filesystem::path kWin32 = DRIFTEL_WIN32_BUILD_DIR;
const std::filesystem::path kDll = kWin32 / "module/driftel.dll";
const std::filesystem::path kProbe = kWin32 / "probe/driftel-probe.exe";

// Empty when driftel can run Wine here (directly, or in the virtual machine), else why not.
// Decided once per test run.
const std::string &wineProblem() {
  static const std::string problem = [] {
    if (!std::filesystem::is_regular_file(kDll) || !std::filesystem::is_regular_file(kProbe)) {
      return "the win32 preset is not built (" + kProbe.string() + ")";
    }
    const std::string command = std::string("bash '") + DRIFTEL_WINE_SESSION + "' route 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return std::string("cannot run scripts/wine-session.sh");
    }
    std::string route;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      route += buffer;
    }
    ::pclose(pipe);
    while (!route.empty() && route.back() == '\n') {
      route.pop_back();
    }
    if (route.rfind("none ", 0) == 0) {
      return route.substr(5);
    }
    return std::string();
  }();
  return problem;
}

#define REQUIRE_WINE()                                                                             \
  if (!wineProblem().empty()) {                                                                    \
    GTEST_SKIP() << wineProblem();                                                                 \
  }

TEST(WineTarget, TheDllPassesEveryCheckInTheWin32Probe) {
  REQUIRE_WINE();
  const ScratchFolder folder;
  const auto start = std::chrono::steady_clock::now();
  // Under an emulated machine a check's work takes many times its native time: the deadline is
  // for a check that stops moving, not a judgement of speed.
  const ToolResult result =
      folder.run({"validate", kDll.string(), "--seed", "21", "--timeout", "60"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find(" fail "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("pe.imports"), std::string::npos) << result.out;
  std::printf("validate of driftel.dll under Wine: %.1f s\n", seconds);
}

struct RenderCase {
  std::string rate;
  std::vector<std::string> blocks;
};

void PrintTo(const RenderCase &render, std::ostream *out) {
  *out << render.rate << (render.blocks.size() > 2 ? " Hz, random blocks" : " Hz, fixed blocks");
}

class WineRender : public testing::TestWithParam<RenderCase> {};

TEST_P(WineRender, TheDllRendersTheSameBitsAsTheNativeLibrary) {
  REQUIRE_WINE();
  const RenderCase &render = GetParam();
  const ScratchFolder folder;
  for (const auto &[library, name] : {std::pair{std::string(DRIFTEL_LIBRARY), "native.raw"},
                                      std::pair{kDll.string(), "win32.raw"}}) {
    std::vector<std::string> arguments{
        "render", library, "--rate",    render.rate, "--seconds",
        "3",      "--pin", "Freq=4.5",  "--pin",     "Rise=0.3",
        "--raw",  name,    "--no-plot", "--wav",     std::string(name) + ".wav"};
    arguments.insert(arguments.end(), render.blocks.begin(), render.blocks.end());
    const ToolResult result = folder.run(arguments);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }
  const std::string native = fileBytes(folder.path() / "native.raw");
  EXPECT_EQ(native.size(), 3u * std::stoul(render.rate) * 4u);
  EXPECT_TRUE(native == fileBytes(folder.path() / "win32.raw"));
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndBlocks, WineRender,
    testing::Values(RenderCase{"44100", {"--block-size", "512"}},
                    RenderCase{"44100", {"--block-size", "700", "--random-blocks", "--seed", "5"}},
                    RenderCase{"48000", {"--block-size", "512"}},
                    RenderCase{"48000", {"--block-size", "700", "--random-blocks", "--seed", "5"}}),
    [](const testing::TestParamInfo<RenderCase> &param) {
      return param.param.rate + (param.param.blocks.size() > 2 ? "_random" : "_fixed");
    });

// The release's golden file, rendered again by the DLL under the real loader.
TEST(WineTarget, TheDllRendersTheGoldenFileBitForBit) {
  REQUIRE_WINE();
  const ScratchFolder folder;
  const ToolResult result = folder.run({"render", kDll.string(), "--rate", "44100", "--seconds",
                                        "2", "--block-size", "512", "--wav", "render.wav",
                                        "--no-plot", "--quiet", "--expect", DRIFTEL_GOLDEN_WAV});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(fileBytes(folder.path() / "render.wav") == fileBytes(DRIFTEL_GOLDEN_WAV));
}

struct FaultCase {
  std::string fault;
  std::vector<std::string> extra;
  std::string check;
  std::string status;
  int exit_status;
  // Words the check's reason and details must hold: what the finding names.
  std::vector<std::string> says = {};
};

void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.fault; }

class WineFault : public testing::TestWithParam<FaultCase> {};

TEST_P(WineFault, EachKnownBadDllIsCaughtByTheCheckMeantForIt) {
  REQUIRE_WINE();
  const FaultCase &fault = GetParam();
  const ScratchFolder folder;
  const std::string dll =
      (kWin32 / "tests/win32/fixtures" / ("qn_faulty_" + fault.fault + ".dll")).string();
  // Only the check meant for the fault: each further check is another Wine process.
  std::vector<std::string> arguments{"validate", dll,           "--seed",    "77",
                                     "--json",   "report.json", "--include", fault.check};
  // A generous deadline (see above), but for the row whose fault is the hang.
  const std::vector<std::string> deadline{"--timeout", "60"};
  const auto &extra = fault.extra.empty() ? deadline : fault.extra;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const ToolResult result = folder.run(arguments);
  EXPECT_EQ(result.status, fault.exit_status) << result.out << result.err;
  const auto report = nlohmann::json::parse(fileBytes(folder.path() / "report.json"));
  nlohmann::json check;
  for (const auto &entry : report.at("checks")) {
    if (entry.value("name", "") == fault.check) {
      check = entry;
    }
  }
  ASSERT_FALSE(check.is_null()) << report.dump(2);
  EXPECT_EQ(check.value("status", ""), fault.status) << check.dump(2);
  std::string finding = check.value("reason", "");
  for (const auto &detail : check.at("details")) {
    finding += "\n" + detail.get<std::string>();
  }
  for (const std::string &words : fault.says) {
    EXPECT_NE(finding.find(words), std::string::npos) << words << " in " << check.dump(2);
  }
  if (fault.status == "crash") {
    // A structured exception, named, at an address inside the fixture DLL.
    EXPECT_EQ(check.value("signal", ""), "EXCEPTION_ACCESS_VIOLATION") << check.dump(2);
    EXPECT_NE(check.value("reason", "").find("qn_faulty_crash_in_process.dll+0x"),
              std::string::npos)
        << check.dump(2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    KnownBadDlls, WineFault,
    testing::Values(FaultCase{"wrong_magic", {}, "record.fields", "fail", 1},
                    FaultCase{"crash_in_process",
                              {},
                              "processing.outputs-written",
                              "crash",
                              2,
                              {"(anonymous namespace)::writeThroughNull() ("}},
                    FaultCase{"write_past_block", {}, "processing.guard-zones", "fail", 1},
                    FaultCase{"split_variant", {}, "processing.split-block", "fail", 1},
                    FaultCase{"unknown_opcode", {}, "dispatcher.unknown-opcodes", "fail", 1},
                    FaultCase{"leak_on_close", {}, "lifecycle.open-close-repeated", "fail", 1},
                    FaultCase{"key_per_load",
                              {},
                              "lifecycle.reload-thread-state",
                              "fail",
                              1,
                              {"thread_local or __thread", "TlsFree"}},
                    // The allocation std::vector makes, named by the author's function (the
                    // DLL's own symbols, read from its file on this side).
                    FaultCase{"grows_vector",
                              {},
                              "realtime.no-allocation",
                              "fail",
                              1,
                              {"malloc called from void QNModule_base::processEntry<&(anonymous "
                               "namespace)::FaultyModule::halve>("}},
                    FaultCase{"hang", {"--timeout", "3"}, "processing.outputs-written", "hang", 2}),
    [](const testing::TestParamInfo<FaultCase> &param) { return param.param.fault; });

// The plain-C DLL written with Windows calls (tests/fixtures/DisturbingDll.c), one harm each at a
// different call: each is caught by its check, with the call and both values named.
INSTANTIATE_TEST_SUITE_P(
    DisturbingDlls, WineFault,
    testing::Values(
        FaultCase{"leaves_directory",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {"process routine left the current directory: '", "' -> 'C:\\'"}},
        FaultCase{"leaves_environment",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {"unloading the library left environment variable QN_DISTURBED: unset -> '1'"}},
        FaultCase{"leaves_locale",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {"MOD_CLOSE left the C locale (LC_ALL): 'C' -> 'English_United States.1252'"}},
        FaultCase{"leaves_error_mode",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {"MOD_OPEN left the "
                   "error mode: 0x"}},
        FaultCase{"leaves_exception_filter",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {"makeModule left the unhandled-exception filter: 0x"}},
        FaultCase{"leaves_x87",
                  {},
                  "robustness.fp-state",
                  "fail",
                  1,
                  {"process routine: x87 control word 0x", " -> 0x007F"}},
        FaultCase{"leaves_mxcsr",
                  {},
                  "robustness.fp-state",
                  "fail",
                  1,
                  {"event callback: MXCSR control 0x1F80 -> 0x9FC0"}},
        FaultCase{"leaves_handle",
                  {},
                  "lifecycle.descriptors-kept",
                  "fail",
                  1,
                  {"50 create/open/process/close cycles kept 50 handles open (1 per cycle): "
                   "50 Event"}},
        FaultCase{"leaves_thread",
                  {},
                  "lifecycle.threads-ended",
                  "fail",
                  1,
                  {"the module's thread ", " is still running after MOD_CLOSE"}},
        FaultCase{
            "shares_scratch",
            {},
            "processing.parallel-instances",
            "fail",
            1,
            {"of 4 instances processed at once on 4 threads, instance", "(alone vs at once)"}},
        FaultCase{"touches_fresh_memory",
                  {},
                  "realtime.no-page-fault",
                  "fail",
                  1,
                  {"the process routine touched memory it had not touched before in "}},
        FaultCase{"sleeps_in_process", {}, "realtime.no-lock", "fail", 1, {"first Sleep"}},
        FaultCase{
            "waits_in_process", {}, "realtime.no-lock", "fail", 1, {"first WaitForSingleObject"}},
        FaultCase{
            "locks_in_process", {}, "realtime.no-lock", "fail", 1, {"first EnterCriticalSection"}},
        FaultCase{
            "writes_in_process", {}, "realtime.no-system-call", "fail", 1, {"first WriteFile"}}),
    [](const testing::TestParamInfo<FaultCase> &param) { return param.param.fault; });

struct SoundCase {
  std::string variant;
  std::vector<std::string> checks; // those a module of this kind could falsely fail
};

void PrintTo(const SoundCase &sound, std::ostream *out) { *out << sound.variant; }

class WineSound : public testing::TestWithParam<SoundCase> {};

// Sound DLLs written in ways a host must cope with pass the checks their way of working could
// trip: a false alarm here is a fault of the Win32 probe. One validation each, in one probe while
// its checks pass.
TEST_P(WineSound, PassesTheChecksItCouldFalselyFail) {
  REQUIRE_WINE();
  const SoundCase &sound = GetParam();
  const ScratchFolder folder;
  const std::string dll =
      (kWin32 / "tests/win32/fixtures" / ("qn_variant_" + sound.variant + ".dll")).string();
  // One probe after another: the machine has one processor, and probes started side by side gain
  // nothing there.
  std::vector<std::string> arguments{"validate", dll,           "--seed", "77",
                                     "--json",   "report.json", "--jobs", "1"};
  for (const std::string &check : sound.checks) {
    arguments.insert(arguments.end(), {"--include", check});
  }
  const ToolResult result = folder.run(arguments);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const auto report = nlohmann::json::parse(fileBytes(folder.path() / "report.json"));
  EXPECT_EQ(report.at("checks").size(), sound.checks.size()) << report.dump(2);
  for (const auto &check : report.at("checks")) {
    EXPECT_EQ(check.value("status", ""), "pass") << check.dump(2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SoundDlls, WineSound,
    testing::Values(
        // The process path's calls are blocks_outside_process's to prove.
        SoundCase{"undisturbed",
                  {"robustness.process-state", "robustness.fp-state", "lifecycle.descriptors-kept",
                   "lifecycle.threads-ended", "processing.parallel-instances",
                   "realtime.no-page-fault"}},
        // Its threads are the module's own, ended at close: neither kept nor running after; and
        // many instances, each with its waking thread, are slow in an emulated machine, not hung.
        SoundCase{"worker_joined_at_close",
                  {"lifecycle.threads-ended", "lifecycle.descriptors-kept",
                   "robustness.process-state", "lifecycle.many-instances"}},
        // 0.8 s at every load's first makeModule: slow, not hung, load after load (the native
        // tests run the loads of lifecycle.load-unload).
        SoundCase{"slow_first_make", {"lifecycle.reload-thread-state"}},
        // What it does outside the process path is its own business.
        SoundCase{"blocks_outside_process",
                  {"realtime.no-lock", "realtime.no-system-call", "realtime.no-allocation"}},
        // Pin layouts of their own (tests/fixtures/ShapedModule.c), against the checks of the pin
        // table, the host's pin counts, and every pin's buffers and events.
        SoundCase{"shape_sink",
                  {"dispatcher.pin-table", "lifecycle.pin-count", "processing.guard-zones",
                   "processing.inputs-untouched", "events.pin-status"}},
        SoundCase{"shape_wide",
                  {"dispatcher.pin-table", "lifecycle.pin-count", "processing.guard-zones",
                   "processing.outputs-written", "events.pin-status"}},
        SoundCase{"shape_outputs_first",
                  {"dispatcher.pin-table", "lifecycle.pin-count", "processing.outputs-written",
                   "processing.inputs-untouched", "robustness.output-aliasing"}}),
    [](const testing::TestParamInfo<SoundCase> &param) { return param.param.variant; });

} // namespace
