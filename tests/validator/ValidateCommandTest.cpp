// `driftel validate` as users run it: Driftel passes clean, each broken library is caught by the
// check meant for its fault with the right exit status, and the reports are what they claim.
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

std::string faulty(const std::string &fault) {
  return std::string(FAULTY_LIBRARY_DIR) + "/libqn_faulty_" + fault + ".so";
}

Json readJson(const std::filesystem::path &path) {
  std::ifstream file(path);
  return Json::parse(file);
}

const Json &checkNamed(const Json &report, const std::string &name) {
  for (const Json &check : report.at("checks")) {
    if (check.at("name") == name) {
      return check;
    }
  }
  static const Json missing;
  ADD_FAILURE() << "no check named " << name;
  return missing;
}

std::string readFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A validation, seed 31, one check at a time (jobs "1") or side by side ("3"): what it printed
// and where its JSON and JUnit reports are.
struct ValidationRun {
  ToolResult result;
  std::filesystem::path json;
  std::filesystem::path junit;
};

ValidationRun validateInFolder(const std::string &library, const std::string &jobs,
                               const std::vector<std::string> &extra, const ScratchFolder &folder) {
  std::vector<std::string> arguments{"validate", library,      "--seed", "31",
                                     "--jobs",   jobs,         "--json", jobs + ".json",
                                     "--junit",  jobs + ".xml"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return {folder.run(arguments), folder.path() / (jobs + ".json"), folder.path() / (jobs + ".xml")};
}

// Driftel's whole catalogue is the longest run of the suite, so under ctest one test validates it
// once each way (DriftelValidatedOnce, whose folder ctest names in DRIFTEL_VALIDATED_DRIFTEL) and
// the tests read its files; run on its own, a test validates in its scratch folder.
ValidationRun driftelValidated(const std::string &jobs, const ScratchFolder &folder) {
  const char *shared = std::getenv("DRIFTEL_VALIDATED_DRIFTEL");
  if (shared == nullptr) {
    return validateInFolder(DRIFTEL_LIBRARY, jobs, {}, folder);
  }
  const std::filesystem::path where = shared;
  ValidationRun run{{}, where / (jobs + ".json"), where / (jobs + ".xml")};
  const std::string status = readFile(where / (jobs + ".status"));
  run.result.status = status.empty() ? -1 : std::stoi(status);
  run.result.out = readFile(where / (jobs + ".out"));
  run.result.err = readFile(where / (jobs + ".err"));
  return run;
}

TEST(ValidateCommand, DriftelPassesEveryCheckAndTheReportsParse) {
  const ScratchFolder folder;
  const ValidationRun run = driftelValidated("3", folder);
  const ToolResult &result = run.result;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("seed 31"), std::string::npos) << result.out;

  const Json report = readJson(run.json);
  EXPECT_EQ(report.at("seed"), 31u);
  EXPECT_EQ(report.at("module"), "Driftel");
  EXPECT_EQ(report.at("exit_status"), 0);
  // A bound against a pathological slowdown, loose enough for a busy machine; the README gives
  // the optimised build's figure. ThreadSanitizer alone makes every probe several times slower
  // (128 s were measured beside a Wine run on two processors), so a sanitizer build gets more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kBoundSeconds = 360.0;
#else
  constexpr double kBoundSeconds = 120.0;
#endif
  EXPECT_LT(report.at("seconds").get<double>(), kBoundSeconds);
  ASSERT_GE(report.at("checks").size(), 34u);
  for (const Json &check : report.at("checks")) {
    SCOPED_TRACE(check.at("name").get<std::string>());
    // The worst call's time is the machine's as much as the module's: a loaded machine may warn.
    if (check.at("name") == "performance.cost" && check.at("status") == "warning") {
      continue;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's probe traps no system calls: the check says so and steps aside.
    if (check.at("name") == "realtime.no-system-call" && check.at("status") == "skipped") {
      continue;
    }
#endif
    EXPECT_EQ(check.at("status"), "pass") << check.at("reason");
    EXPECT_FALSE(check.at("reason").get<std::string>().empty());
  }
  EXPECT_GT(checkNamed(report, "performance.cost").at("ns_per_sample").get<double>(), 0.0);

  const std::string xml = readFile(run.junit);
  EXPECT_NE(xml.find("<testsuite name=\"validate"), std::string::npos);
  EXPECT_NE(xml.find("failures=\"0\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"seed\" value=\"31\""), std::string::npos);
}

TEST(ValidateCommand, ASoundModuleOtherThanDriftelPassesToo) {
  const ScratchFolder folder;
  const ToolResult result = folder.run({"validate", faulty("sound"), "--seed", "9"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST(ValidateCommand, APlainCModuleWhoseRecordIsItsObjectPassesEveryCheck) {
  const ScratchFolder folder;
  const ToolResult result =
      folder.run({"validate", std::string(FAULTY_LIBRARY_DIR) + "/libqn_plain_module.so", "--seed",
                  "11", "--json", "report.json"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const Json report = readJson(folder.path() / "report.json");
  for (const Json &check : report.at("checks")) {
    SCOPED_TRACE(check.at("name").get<std::string>());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's probe traps no system calls: the check says so and steps aside.
    if (check.at("name") == "realtime.no-system-call" && check.at("status") == "skipped") {
      continue;
    }
#endif
    if (check.at("name") != "performance.cost") { // timing on a shared machine may warn
      EXPECT_EQ(check.at("status"), "pass") << check.at("reason");
    }
  }
}

std::string variant(const std::string &name) {
  return std::string(FAULTY_LIBRARY_DIR) + "/libqn_variant_" + name + ".so";
}

class ValidateSoundVariant : public testing::TestWithParam<std::string> {};

// Sound modules written in ways a host must cope with: a false alarm on any of them is a fault of
// the validator. Both reports must be well formed whatever the module's texts hold.
TEST_P(ValidateSoundVariant, PassesEveryCheckWithWellFormedReports) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers own pthread_create, so a sanitizer build's probe cannot count what a module's
  // own threads free as the module's; the ordinary builds run this row.
  if (GetParam() == "thread_in_open" || GetParam() == "worker_joined_at_close") {
    GTEST_SKIP() << "a sanitizer build's probe does not follow a module's threads";
  }
#endif
  const ScratchFolder folder;
  const ToolResult result = folder.run({"validate", variant(GetParam()), "--seed", "21", "--json",
                                        "report.json", "--junit", "report.xml"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string json = readFile(folder.path() / "report.json");
  Json report;
  ASSERT_NO_THROW(report = Json::parse(json)) << json;
  EXPECT_EQ(report.at("exit_status"), 0);
  for (const Json &check : report.at("checks")) {
    SCOPED_TRACE(check.at("name").get<std::string>());
    if (check.at("name") == "performance.cost" && check.at("status") == "warning") {
      continue; // timing on a shared machine may warn
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (check.at("name") == "realtime.no-system-call" && check.at("status") == "skipped") {
      continue;
    }
#endif
    EXPECT_EQ(check.at("status"), "pass") << check.at("reason");
  }
  const std::string xml = readFile(folder.path() / "report.xml");
  tinyxml2::XMLDocument document;
  EXPECT_EQ(document.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
  // Serialising as JSON throws on any byte sequence that is not UTF-8.
  EXPECT_NO_THROW((void)Json(xml).dump()) << xml;
}

INSTANTIATE_TEST_SUITE_P(SoundLibraries, ValidateSoundVariant,
                         testing::Values("thread_in_open", "latin1_name", "block_size_gain",
                                         "pins_read_on_close", "undisturbed",
                                         "worker_joined_at_close", "slow_first_make",
                                         "tries_lock"));

class ValidateShape : public testing::TestWithParam<std::string> {};

// Sound plain-C modules in pin layouts of their own (tests/fixtures/ShapedModule.c): the checks
// judge the interface, not Driftel's one input and one output. A sink has no output to compare,
// so only the checks that compare outputs step aside for it; the process path, the events and
// the buffers around its input are judged all the same.
TEST_P(ValidateShape, PassesTheWholeCatalogue) {
  const ScratchFolder folder;
  const ToolResult result = folder.run(
      {"validate", variant("shape_" + GetParam()), "--seed", "21", "--json", "report.json"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const Json report = readJson(folder.path() / "report.json");
  size_t ran = 0;
  for (const Json &check : report.at("checks")) {
    const std::string name = check.at("name");
    SCOPED_TRACE(name);
    const std::string status = check.at("status");
    if (name == "performance.cost" && status == "warning") {
      continue; // timing on a shared machine may warn
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (name == "realtime.no-system-call" && status == "skipped") {
      continue;
    }
#endif
    if (GetParam() == "sink" && status == "skipped") {
      EXPECT_NE(check.value("reason", "").find("no sample-stream output"), std::string::npos)
          << check.dump(2);
      continue;
    }
    ++ran;
    EXPECT_EQ(status, "pass") << check.at("reason");
  }
  // The sink still meets most of the catalogue: the process path, events, guard zones, inputs.
  EXPECT_GE(ran, 25u) << result.out;
}

INSTANTIATE_TEST_SUITE_P(PinLayouts, ValidateShape,
                         testing::Values("sink", "wide", "outputs_first"));

TEST(ValidateCommand, TextsThatAreNotUtf8KeepTheirBytesVisibleInEveryReport) {
  const ScratchFolder folder;
  const ToolResult result =
      folder.run({"validate", variant("latin1_name"), "--seed", "3", "--include", "library.*",
                  "--json", "report.json", "--junit", "report.xml"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The table carries the bytes as the module gave them.
  EXPECT_NE(result.out.find("module 'Caf\xe9'"), std::string::npos) << result.out;
  // The reports show each byte that is not UTF-8 as the character of the same number.
  const Json report = readJson(folder.path() / "report.json");
  EXPECT_EQ(report.at("module"), "Caf\u00e9");
  const std::string xml = readFile(folder.path() / "report.xml");
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
}

struct FaultCase {
  std::string fault;
  std::vector<std::string> extra; // options that keep the run short
  std::string check;              // the check meant for the fault
  std::string status;
  int exit_status;
  // Other checks the fault concerns too; every check not named may only pass, warn or skip.
  std::vector<std::string> also = {};
  // Words the check's reason must hold: the call and the state a finding names.
  std::vector<std::string> says = {};
};

void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.fault; }

class ValidateFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ValidateFault, IsCaughtByTheCheckMeantForIt) {
  const FaultCase &fault = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers own the locking functions and the system-call path, so the probe of a
  // sanitizer build watches neither; the ordinary builds run these rows.
  if (fault.fault == "locks" || fault.fault == "system_call") {
    GTEST_SKIP() << "a sanitizer build's probe does not watch locks or system calls";
  }
#endif
  const ScratchFolder folder;
  std::vector<std::string> arguments{"validate", faulty(fault.fault), "--seed", "77",
                                     "--json",   "report.json"};
  arguments.insert(arguments.end(), fault.extra.begin(), fault.extra.end());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer every check is many times slower: each row runs its own check, and the
  // ordinary builds show that no other check is caught by the fault.
  if (std::find(arguments.begin(), arguments.end(), "--include") == arguments.end()) {
    arguments.insert(arguments.end(), {"--include", fault.check});
  }
#endif
  const ToolResult result = folder.run(arguments);
  EXPECT_EQ(result.status, fault.exit_status) << result.out << result.err;

  const Json report = readJson(folder.path() / "report.json");
  EXPECT_EQ(report.at("exit_status"), fault.exit_status);
  const Json &check = checkNamed(report, fault.check);
  EXPECT_EQ(check.value("status", ""), fault.status) << check.dump(2);
  for (const std::string &words : fault.says) {
    EXPECT_NE(check.value("reason", "").find(words), std::string::npos)
        << words << " in " << check.dump(2);
  }
  // A failure tells how to rerun just that check, with the same seed.
  if (fault.status == "warning") {
    return;
  }
  const std::string rerun = check.value("rerun", "");
  EXPECT_NE(rerun.find("--seed 77"), std::string::npos) << rerun;
  EXPECT_NE(rerun.find("--include '" + fault.check + "'"), std::string::npos) << rerun;
  EXPECT_NE(result.out.find(rerun), std::string::npos) << result.out;
  if (fault.status == "crash") {
    EXPECT_EQ(check.value("signal", ""), "SIGSEGV");
  }
  // Caught by no check that does not concern it.
  for (const Json &other : report.at("checks")) {
    const std::string name = other.at("name");
    if (name == fault.check || fault.also == std::vector<std::string>{"*"} ||
        std::find(fault.also.begin(), fault.also.end(), name) != fault.also.end()) {
      continue;
    }
    SCOPED_TRACE(name);
    EXPECT_TRUE(other.at("status") == "pass" || other.at("status") == "warning" ||
                other.at("status") == "skipped")
        << other.dump(2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    KnownBadLibraries, ValidateFault,
    testing::Values(
        FaultCase{"no_make_module", {}, "library.exports", "fail", 1},
        FaultCase{"host_bytes", {}, "library.properties", "fail", 1},
        FaultCase{"control_in_text", {}, "library.texts", "fail", 1},
        FaultCase{"any_type", {}, "library.make-module-refusal", "fail", 1},
        FaultCase{"wrong_magic", {}, "record.fields", "fail", 1},
        FaultCase{"single_instance",
                  {},
                  "record.shared-entries",
                  "fail",
                  1,
                  {"lifecycle.many-instances", "processing.parallel-instances"}},
        FaultCase{"host_call_in_make", {}, "record.quiet-creation", "fail", 1},
        FaultCase{"unknown_opcode", {}, "dispatcher.unknown-opcodes", "fail", 1},
        FaultCase{"pin_answer", {}, "dispatcher.pin-properties-result", "fail", 1},
        FaultCase{"empty_pin_name", {}, "dispatcher.pin-table", "fail", 1},
        FaultCase{"active_before_open", {}, "lifecycle.process-before-open", "fail", 1},
        // An empty slot is the record's fault; calling through it would crash the probe.
        FaultCase{"null_routine_before_open", {}, "record.fields", "fail", 1},
        FaultCase{"extra_pins", {}, "lifecycle.pin-count", "fail", 1},
        FaultCase{"leak_on_close",
                  {},
                  "lifecycle.open-close-repeated",
                  "fail",
                  1,
                  {"lifecycle.many-instances"}},
        FaultCase{"few_instances", {}, "lifecycle.many-instances", "fail", 1},
        // It counts its loads in the environment, which the process-state check sees too.
        FaultCase{"renamed_on_reload",
                  {},
                  "lifecycle.load-unload",
                  "fail",
                  1,
                  {"robustness.process-state"}},
        FaultCase{"key_per_load", {}, "lifecycle.reload-thread-state", "fail", 1},
        FaultCase{"skips_last",
                  {},
                  "processing.outputs-written",
                  "fail",
                  1,
                  {"processing.sample-rates", "processing.block-sizes", "events.unknown-types",
                   "events.pin-status", "events.stamps", "lifecycle.pin-count",
                   "processing.split-block"}},
        FaultCase{"crash_in_process", {}, "processing.outputs-written", "crash", 2, {"*"}},
        FaultCase{"write_past_block",
                  {},
                  "processing.guard-zones",
                  "fail",
                  1,
                  {"processing.sample-rates", "processing.block-sizes", "robustness.hostile-input",
                   "robustness.output-aliasing", "lifecycle.pin-count", "lifecycle.many-instances",
                   "events.unknown-types", "events.pin-status", "events.stamps"}},
        FaultCase{
            "writes_input",
            {},
            "processing.inputs-untouched",
            "fail",
            1,
            {"processing.sample-rates", "processing.block-sizes", "robustness.hostile-input"}},
        FaultCase{"low_rate", {}, "processing.sample-rates", "fail", 1},
        FaultCase{"nan_for_one_sample",
                  {},
                  "processing.block-sizes",
                  "fail",
                  1,
                  {"processing.split-block"}},
        FaultCase{"nan_for_large_input", {}, "processing.finite-output", "fail", 1},
        FaultCase{"subnormal", {}, "processing.subnormal-output", "warning", 0},
        FaultCase{"split_variant", {}, "processing.split-block", "fail", 1},
        FaultCase{"nondeterministic",
                  {},
                  "processing.determinism",
                  "fail",
                  1,
                  {"processing.split-block", "dispatcher.unknown-opcodes", "events.unknown-types",
                   "processing.parallel-instances"}},
        FaultCase{"nan_index", {}, "robustness.hostile-input", "fail", 1},
        FaultCase{"aliasing", {}, "robustness.output-aliasing", "warning", 0},
        FaultCase{"fp_state", {}, "robustness.fp-state", "fail", 1},
        // A plain-C module that leaves one piece of process-wide state changed, each at a
        // different call: the finding names the call, the state and both values.
        FaultCase{"leaves_x87",
                  {},
                  "robustness.fp-state",
                  "fail",
                  1,
                  {},
                  {"process routine", "x87 control word 0x037F -> 0x007F"}},
        // chdir is a system call too, and it is made on the process path.
        FaultCase{"leaves_directory",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {"realtime.no-system-call"},
                  {"process routine left the current directory: '", "' -> '/'"}},
        FaultCase{"leaves_umask",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {},
                  {"MOD_OPEN left the file-creation mask (umask): ", " -> 0077"}},
        FaultCase{"leaves_signal",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {},
                  {"makeModule left the disposition of SIGPIPE: SIG_DFL -> SIG_IGN"}},
        FaultCase{"leaves_mask",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {},
                  {"event callback left the signal mask: nothing blocked -> blocks SIGUSR1"}},
        FaultCase{"leaves_locale",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {},
                  {"MOD_CLOSE left the C locale (LC_ALL): 'C' -> 'C.UTF-8'"}},
        FaultCase{"leaves_environment",
                  {},
                  "robustness.process-state",
                  "fail",
                  1,
                  {},
                  {"unloading the library left environment variable QN_DISTURBED: unset -> '1'"}},
        // Its threads keep what they took, and some other check, once the library is unloaded
        // under them, crashes in one; this check alone names the cause.
        FaultCase{"leaves_thread",
                  {"--include", "lifecycle.threads-ended"},
                  "lifecycle.threads-ended",
                  "fail",
                  1,
                  {},
                  {"the module's thread ", " is still running after MOD_CLOSE"}},
        FaultCase{"leaves_descriptor",
                  {},
                  "lifecycle.descriptors-kept",
                  "fail",
                  1,
                  {},
                  {"50 create/open/process/close cycles kept 50 descriptors open (1 per cycle): "
                   "50 '/dev/null'"}},
        FaultCase{"touches_fresh_memory",
                  {},
                  "realtime.no-page-fault",
                  "fail",
                  1,
                  {},
                  {"touched memory it had not touched before in 256 of 256 blocks"}},
        FaultCase{"shares_scratch",
                  {},
                  "processing.parallel-instances",
                  "fail",
                  1,
                  {},
                  {"of 4 instances processed at once on 4 threads, instance",
                   " from pin 'Out' sample ", "(alone vs at once)"}},
        FaultCase{"allocates",
                  {},
                  "realtime.no-allocation",
                  "fail",
                  1,
                  {},
                  {"malloc called from (anonymous namespace)::FaultyModule::halve(int, int) (",
                   "FaultyModule.cpp:", "libqn_faulty_allocates.so+0x"}},
        // Made by std::vector's own code, named by the author's function that grew it.
        FaultCase{"grows_vector",
                  {},
                  "realtime.no-allocation",
                  "fail",
                  1,
                  {},
                  {"called from (anonymous namespace)::FaultyModule::halve(int, int) (",
                   "FaultyModule.cpp:"}},
        FaultCase{"locks", {}, "realtime.no-lock", "fail", 1},
        FaultCase{"system_call", {}, "realtime.no-system-call", "fail", 1},
        FaultCase{"unknown_event", {}, "events.unknown-types", "fail", 1},
        FaultCase{"pin_status_index", {}, "events.pin-status", "crash", 2},
        FaultCase{"event_stamp", {}, "events.stamps", "fail", 1},
        FaultCase{"event_stray_write", {}, "events.stamps", "fail", 1},
        FaultCase{"slow", {"--include", "performance.cost"}, "performance.cost", "warning", 0},
        FaultCase{"hang",
                  {"--include", "processing.outputs-written", "--timeout", "1"},
                  "processing.outputs-written",
                  "hang",
                  2}),
    [](const testing::TestParamInfo<FaultCase> &param) { return param.param.fault; });

struct JobsCase {
  std::string library; // a fixture's name, or "driftel"
  std::vector<std::string> extra = {};
};

void PrintTo(const JobsCase &jobs, std::ostream *out) { *out << jobs.library; }

class ValidateSideBySide : public testing::TestWithParam<JobsCase> {};

// Checks side by side, in probes that serve several checks, give the report of one check at a
// time: the same checks in the same order with the same verdicts, whatever crashes, hangs, fails
// or leaves its probe dirty on the way. Only a verdict that rests on a measurement of this
// shared machine may differ between two runs.
TEST_P(ValidateSideBySide, GivesTheReportOfOneCheckAtATime) {
  const JobsCase &param = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Two whole catalogues per row take minutes under a sanitizer: a sound module and a crashing
  // one run here, the ordinary builds run every row.
  if (param.library != "driftel" && param.library != "crash_in_process") {
    GTEST_SKIP() << "a sanitizer build runs the driftel and crash_in_process rows only";
  }
#endif
  const std::string library =
      param.library == "driftel" ? std::string(DRIFTEL_LIBRARY)
      : param.library == "plain_module" || param.library.rfind("lingering_", 0) == 0
          ? std::string(FAULTY_LIBRARY_DIR) + "/libqn_" + param.library + ".so"
          : faulty(param.library);
  const ScratchFolder folder;
  std::map<std::string, ValidationRun> runs;
  for (const std::string jobs : {"1", "3"}) {
    runs[jobs] = param.library == "driftel" ? driftelValidated(jobs, folder)
                                            : validateInFolder(library, jobs, param.extra, folder);
  }
  const ToolResult &oneAtATime = runs["1"].result;
  const ToolResult &sideBySide = runs["3"].result;
  EXPECT_EQ(oneAtATime.status, sideBySide.status) << oneAtATime.out << sideBySide.out;
  const Json one = readJson(runs["1"].json);
  const Json three = readJson(runs["3"].json);
  ASSERT_EQ(one.at("checks").size(), three.at("checks").size());
  ASSERT_GT(one.at("checks").size(), 0u);
  for (size_t i = 0; i < one.at("checks").size(); ++i) {
    const Json &a = one.at("checks").at(i);
    const Json &b = three.at("checks").at(i);
    SCOPED_TRACE(a.at("name").get<std::string>());
    EXPECT_EQ(a.at("name"), b.at("name"));
    if (a.at("name") == "performance.cost") {
      continue;
    }
    EXPECT_EQ(a.at("status"), b.at("status")) << a.dump(2) << b.dump(2);
    EXPECT_EQ(a.value("signal", ""), b.value("signal", ""));
  }
  // The table and the JUnit report list the checks in the same order too.
  const auto junitOrder = [](const std::string &xml) {
    std::vector<std::string> names;
    for (size_t at = xml.find("<testcase "); at != std::string::npos;
         at = xml.find("<testcase ", at + 1)) {
      const size_t start = xml.find(" name=\"", at) + 7;
      names.push_back(xml.substr(start, xml.find('"', start) - start));
    }
    return names;
  };
  std::vector<std::string> names;
  for (const Json &check : one.at("checks")) {
    names.push_back(check.at("name"));
  }
  for (const std::string jobs : {"1", "3"}) {
    SCOPED_TRACE("--jobs " + jobs);
    EXPECT_EQ(junitOrder(readFile(runs[jobs].junit)), names);
    std::vector<std::string> rows;
    std::istringstream table(runs[jobs].result.out);
    for (std::string line; std::getline(table, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        rows.push_back(name);
      }
    }
    EXPECT_EQ(rows, names) << runs[jobs].result.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ValidateSideBySide,
    testing::Values(JobsCase{"driftel"}, JobsCase{"plain_module"}, JobsCase{"sound"},
                    JobsCase{"crash_in_process"}, JobsCase{"pin_status_index"},
                    JobsCase{"key_per_load"}, JobsCase{"leak_on_close"}, JobsCase{"fp_state"},
                    JobsCase{"system_call"}, JobsCase{"nondeterministic"}, JobsCase{"writes_input"},
                    JobsCase{"hang", {"--include", "processing.*", "--timeout", "1"}},
                    JobsCase{"lingering_handler"}, JobsCase{"lingering_loaded"}),
    [](const testing::TestParamInfo<JobsCase> &param) { return param.param.library; });

TEST(ValidateCommand, AFaultyLibraryIsNotFailedByChecksThatDoNotConcernItsFault) {
  // The split variant is deterministic and writes only its block: those checks must pass.
  const ScratchFolder folder;
  const ToolResult result = folder.run({"validate", faulty("split_variant"), "--seed", "5",
                                        "--json", "report.json", "--include", "processing.*",
                                        "dispatcher.*", "--exclude", "processing.split-block"});
  const Json report = readJson(folder.path() / "report.json");
  for (const Json &check : report.at("checks")) {
    SCOPED_TRACE(check.at("name").get<std::string>());
    EXPECT_EQ(check.at("status"), "pass") << check.at("reason");
  }
  EXPECT_EQ(result.status, 0);
}

// One bug fails many checks; the report names it once, as the fault, with those checks under it.
TEST(ValidateCommand, OneFaultIsOneHeadlineWithTheChecksItFailedUnderIt) {
  struct OneFault {
    std::string fixture;
    std::vector<std::string> headline; // words of the fault's headline
    std::vector<std::string> checks;   // some of the checks it must gather
  };
  const std::vector<OneFault> cases{
      {"skips_last",
       {"pin 'Out': the last sample of every block is never written by the module"},
       {"lifecycle.pin-count", "processing.outputs-written", "processing.block-sizes",
        "processing.split-block", "events.stamps"}},
      {"crash_in_process",
       {"crashed with SIGSEGV", "writeThroughNull() (", "FaultyModule.cpp:"},
       {"lifecycle.pin-count", "processing.outputs-written", "events.stamps"}},
  };
  for (const OneFault &one : cases) {
    SCOPED_TRACE(one.fixture);
    const ScratchFolder folder;
    const ToolResult result = folder.run(
        {"validate", faulty(one.fixture), "--seed", "9", "--json", "report.json", "--include",
         "lifecycle.pin-count", "processing.*", "events.*", "--exclude", "processing.guard-zones"});
    const Json report = readJson(folder.path() / "report.json");
    ASSERT_EQ(report.at("faults").size(), 1u) << report.at("faults").dump(2);
    const Json &fault = report.at("faults").at(0);
    EXPECT_TRUE(fault.at("traced").get<bool>());
    const std::string headline = fault.at("headline");
    for (const std::string &words : one.headline) {
      EXPECT_NE(headline.find(words), std::string::npos) << words << " in " << headline;
    }
    std::vector<std::string> gathered;
    for (const Json &name : fault.at("checks")) {
      gathered.push_back(name.get<std::string>());
    }
    for (const std::string &check : one.checks) {
      EXPECT_NE(std::find(gathered.begin(), gathered.end(), check), gathered.end()) << check;
      EXPECT_EQ(checkNamed(report, check).value("fault", 0), 1) << check;
    }
    for (const Json &check : report.at("checks")) {
      // Named for what it is wherever it shows: never the marker's bits.
      EXPECT_EQ(check.at("reason").get<std::string>().find("7FC5A5A5"), std::string::npos)
          << check.dump(2);
    }
    EXPECT_NE(result.out.find("1 fault:\n  " + headline + "\n    seen by " +
                              std::to_string(gathered.size()) + " checks: "),
              std::string::npos)
        << result.out;
  }
}

// One check in a probe a debugger holds: driftel hands its place to the debugger, which is given
// the probe, the library, the check and the seed. A stand-in for gdb checks its words and runs
// the program as gdb's "run" would.
TEST(ValidateCommand, OneCheckRunsInAProbeHeldByTheDebugger) {
  const ScratchFolder folder;
  const std::filesystem::path stand_in = folder.path() / "debugger";
  {
    std::ofstream script(stand_in);
    script << "#!/bin/sh\n[ \"$1\" = -q ] && [ \"$2\" = --args ] || exit 99\nshift 2\n"
              "echo \"held: $*\"\nexec \"$@\"\n";
  }
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  ::setenv("DRIFTEL_DEBUGGER", stand_in.c_str(), 1);
  const ToolResult sound = folder.run({"validate", faulty("sound"), "--include",
                                       "processing.outputs-written", "--seed", "4", "--debugger"});
  const ToolResult crash = folder.run({"validate", faulty("crash_in_process"), "--include",
                                       "processing.outputs-written", "--seed", "4", "--debugger"});
  const ToolResult two =
      folder.run({"validate", faulty("sound"), "--include", "processing.*", "--debugger"});
  ::unsetenv("DRIFTEL_DEBUGGER");

  EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
  EXPECT_NE(sound.out.find("held: "), std::string::npos) << sound.out;
  EXPECT_NE(sound.out.find("libqn_faulty_sound.so --check processing.outputs-written 4\n"),
            std::string::npos)
      << sound.out;
  EXPECT_NE(sound.out.find("processing.outputs-written: pass: "), std::string::npos) << sound.out;
  // Nothing of the probe's stands between the fault and the debugger: the process dies of it.
  EXPECT_NE(crash.status, 0);
  EXPECT_EQ(crash.out.find("processing.outputs-written: "), std::string::npos) << crash.out;
  EXPECT_EQ(two.status, 3) << two.err;
  EXPECT_NE(two.err.find("--debugger runs one check"), std::string::npos) << two.err;
}

TEST(ValidateCommand, UsageAndLoadErrorsExitWithThree) {
  const ScratchFolder folder;
  const std::string timeout_range = "--timeout must be a number of seconds from 0.001 to 86400";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"validate"}, "which module library? give its path"},
      {{"validate", "no-such-library.so"}, "no library at 'no-such-library.so'"},
      {{"validate", DRIFTEL_LIBRARY, "--no-such-option"}, "--no-such-option"},
      {{"validate", DRIFTEL_LIBRARY, "--seed", "minus one"},
       "--seed must be a non-negative integer, got 'minus one'"},
      {{"validate", DRIFTEL_LIBRARY, "--timeout", "0"}, timeout_range},
      // Milliseconds that overflow, or round to none, would make every check hang at once.
      {{"validate", DRIFTEL_LIBRARY, "--timeout", "1e300"}, timeout_range},
      {{"validate", DRIFTEL_LIBRARY, "--timeout", "1e-9"}, timeout_range},
      {{"validate", DRIFTEL_LIBRARY, "--include", "nothing-matches-this"}, "no check matches"},
      // The file's own checks are for Windows modules: for this library they select nothing.
      {{"validate", DRIFTEL_LIBRARY, "--include", "pe.*"}, "no check matches"},
      {{"validate", DRIFTEL_LIBRARY, "--timeout", ""}, "--timeout: empty number"},
      {{"validate", DRIFTEL_LIBRARY, "--inclde", "library.*"}, "(did you mean --include?)"},
      {{"validate", DRIFTEL_LIBRARY, "--include", "library.exports", "--json", "no/such/dir.json"},
       "cannot write 'no/such/dir.json': No such file or directory"},
      {{"validate", DRIFTEL_LIBRARY, "--json", "r.json", "--junit", "./r.json"},
       "--json and --junit name the same file 'r.json'"},
      {{"validate", DRIFTEL_LIBRARY, "--junit", ""}, "--junit: empty name"},
      {{"validate", DRIFTEL_LIBRARY, "--seed", ""}, "--seed: empty value"},
      {{"validate", DRIFTEL_LIBRARY, "--jobs", "0"}, "--jobs must be a whole number from 1 to 256"},
      {{"validate", DRIFTEL_LIBRARY, "--jobs", "257"}, "--jobs must be a whole number from 1 to"},
      {{"validate", DRIFTEL_LIBRARY, "--jobs", "two"}, "got 'two'"},
      {{"validate", DRIFTEL_LIBRARY, "--jobs", ""}, "--jobs: empty number"},
  };
  for (const auto &[arguments, message] : cases) {
    SCOPED_TRACE(arguments.back());
    const ToolResult result = folder.run(arguments);
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("driftel validate: error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_EQ(folder.files(), std::vector<std::string>{});
  }
}

// `--json -` and `--junit -`: standard output carries the report alone, for a pipe to read;
// the table for people goes to stderr.
TEST(ValidateCommand, AReportOnStandardOutputHasItToItself) {
  for (const std::string option : {"--json", "--junit"}) {
    SCOPED_TRACE(option);
    const ScratchFolder folder;
    const ToolResult result = folder.run(
        {"validate", DRIFTEL_LIBRARY, "--seed", "3", "--include", "library.exports", option, "-"});
    EXPECT_EQ(result.status, 0) << result.err;
    if (option == "--json") {
      const Json report = Json::parse(result.out);
      EXPECT_EQ(report.at("checks").at(0).at("name"), "library.exports");
    } else {
      EXPECT_EQ(result.out.rfind("<?xml", 0), 0u) << result.out;
      EXPECT_NE(result.out.find("name=\"library.exports\""), std::string::npos) << result.out;
    }
    EXPECT_EQ(result.out.find("validating"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.rfind("validating " + std::string(DRIFTEL_LIBRARY), 0), 0u) << result.err;
    EXPECT_NE(result.err.find("1 passed"), std::string::npos) << result.err;
  }
}

// A DLL whose headers are damaged: no loader takes it, yet the reports come, with the file's
// checks and why nothing else ran; the file's checks alone need no probe (nor Wine) at all.
TEST(ValidateCommand, ADamagedDllStillGetsItsReports) {
  const ScratchFolder folder;
  std::ofstream(folder.path() / "damaged.dll", std::ios::binary) << "MZ this is no PE file";
  const ToolResult result = folder.run(
      {"validate", "damaged.dll", "--seed", "4", "--json", "r.json", "--junit", "r.xml"});
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  const Json report = readJson(folder.path() / "r.json");
  EXPECT_EQ(report.at("exit_status"), 3);
  EXPECT_EQ(checkNamed(report, "pe.format").at("status"), "fail");
  EXPECT_NE(report.at("error").get<std::string>().find("is a damaged Windows module"),
            std::string::npos)
      << report;
  std::ifstream junit(folder.path() / "r.xml");
  const std::string xml((std::istreambuf_iterator<char>(junit)), std::istreambuf_iterator<char>());
  EXPECT_NE(xml.find("<testcase classname=\"validate.pe\" name=\"pe.format\""), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<error type=\"load\" message=\"&apos;damaged.dll&apos; is a damaged"),
            std::string::npos)
      << xml;

  const ToolResult file_only = folder.run({"validate", "damaged.dll", "--include", "pe.*"});
  EXPECT_EQ(file_only.status, 1) << file_only.out << file_only.err;
  EXPECT_NE(file_only.out.find("pe.format                          fail"), std::string::npos)
      << file_only.out;
  EXPECT_EQ(file_only.err, "");
}

// A report that cannot be written whole fails the run: a JSON file on a full disk, and the
// table itself on a full standard output.
TEST(ValidateCommand, AReportLostToAFullDiskFailsTheRun) {
  const ScratchFolder folder;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"--json /dev/full >/dev/null", "cannot write '/dev/full': No space left on device"},
      {"--junit /dev/full >/dev/null", "cannot write '/dev/full': No space left on device"},
      {"--json - >/dev/full", "cannot write '-': No space left on device"},
      {">/dev/full", "cannot write the table to standard output"},
  };
  for (const auto &[redirection, message] : cases) {
    SCOPED_TRACE(redirection);
    const std::string command = "cd '" + folder.path().string() + "' && '" + DRIFTEL_TOOL +
                                "' validate '" + DRIFTEL_LIBRARY + "' --include library.exports " +
                                redirection + " 2>err.txt";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 3) << raw;
    std::ifstream err(folder.path() / "err.txt");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(message), std::string::npos) << text;
  }
}

// On a terminal a line says which check the run waits for, and how long it has run; through a
// pipe nothing of it appears.
TEST(ValidateCommand, SaysWhichCheckRunsOnATerminalOnly) {
  const std::vector<std::string> arguments{"validate",
                                           DRIFTEL_LIBRARY,
                                           "--seed",
                                           "2",
                                           "--include",
                                           "processing.outputs-written",
                                           "processing.guard-zones"};
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<char *> argv{const_cast<char *>(DRIFTEL_TOOL)};
    for (const std::string &argument : arguments) {
      argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(DRIFTEL_TOOL, argv.data());
    ::_exit(127);
  }
  std::string seen;
  char chunk[4096];
  for (ssize_t got; (got = ::read(terminal, chunk, sizeof chunk)) > 0;) {
    seen.append(chunk, static_cast<size_t>(got));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("\rcheck 1 of 2: processing.outputs-written ("), std::string::npos) << seen;
  EXPECT_NE(seen.find("processing.guard-zones             pass"), std::string::npos) << seen;

  const ScratchFolder folder;
  const ToolResult piped = folder.run(arguments);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
}

TEST(ValidateCommand, ListsChecksByPatternWithoutALibrary) {
  const ScratchFolder folder;
  const ToolResult result =
      folder.run({"validate", "--list", "--include", "lifecycle.*", "--exclude", "*load*"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("lifecycle.many-instances"), std::string::npos);
  EXPECT_EQ(result.out.find("lifecycle.load-unload"), std::string::npos);
  EXPECT_EQ(result.out.find("record.fields"), std::string::npos);
}

} // namespace

namespace {

// Timing measured under an emulator is no verdict on the module: the slow module's figures are
// still given, as information, and the check passes. (Where driftel runs an i386 probe under
// qemu it tells the probe so through this variable.)
TEST(ValidateCommand, TimingUnderAnEmulatorIsInformationNotAWarning) {
  const ScratchFolder folder;
  ::setenv("DRIFTEL_PROBE_EMULATOR", "qemu-i386", 1);
  const ToolResult result = folder.run({"validate", faulty("slow"), "--seed", "3", "--include",
                                        "performance.cost", "--json", "report.json"});
  ::unsetenv("DRIFTEL_PROBE_EMULATOR");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const Json check = readJson(folder.path() / "report.json").at("checks").at(0);
  EXPECT_EQ(check.at("status"), "pass");
  const std::string reason = check.at("reason");
  EXPECT_NE(reason.find("information: timed under qemu-i386"), std::string::npos) << reason;
  EXPECT_NE(reason.find("budget"), std::string::npos) << reason;
}

// Where the whole machine is emulated (driftel tells the Win32 probe so in its virtual machine),
// many live instances whose threads wake often would take minutes: fewer are opened, and the
// check says how many; a module that refuses a handful of live instances still fails it.
TEST(ValidateCommand, AWholeMachineEmulatedOpensFewerInstancesAndSaysSo) {
  struct Case {
    std::string library;
    std::string status;
    std::string says;
  };
  for (const Case &row : {Case{DRIFTEL_LIBRARY, "pass", "32 instances alive at once"},
                          Case{faulty("few_instances"), "fail", ""}}) {
    const ScratchFolder folder;
    ::setenv("DRIFTEL_PROBE_EMULATOR", "qemu-system-x86_64", 1);
    const ToolResult result = folder.run({"validate", row.library, "--seed", "3", "--include",
                                          "lifecycle.many-instances", "--json", "report.json"});
    ::unsetenv("DRIFTEL_PROBE_EMULATOR");
    const Json check = readJson(folder.path() / "report.json").at("checks").at(0);
    EXPECT_EQ(check.at("status"), row.status) << row.library << result.out << result.err;
    const std::string reason = check.at("reason");
    EXPECT_NE(reason.find(row.says), std::string::npos) << reason;
    if (row.status == "pass") {
      EXPECT_NE(reason.find("256 on the hardware itself"), std::string::npos) << reason;
    }
  }
}

} // namespace
