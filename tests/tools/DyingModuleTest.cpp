// A library that takes its process down (truncated, crashing on load, overflowing its stack,
// ending the process from its process routine, crashing after starting a helper that holds the
// probe's pipes) ends only the probe: render and validate each say in one line what happened,
// soon, exit non-zero, and leave no file.
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct DyingCase {
  std::string name;
  std::string library; // in the scratch folder when relative
  std::string render_says;
  std::string validate_says;
  int validate_status;
};

void PrintTo(const DyingCase &c, std::ostream *out) { *out << c.name; }

// The first 4 KiB of the real library: an ELF header that promises what the file lacks.
std::string truncatedCopy(const ScratchFolder &folder) {
  std::ifstream whole(DRIFTEL_LIBRARY, std::ios::binary);
  std::vector<char> head(4096);
  whole.read(head.data(), static_cast<std::streamsize>(head.size()));
  const auto path = folder.path() / "truncated.so";
  std::ofstream(path, std::ios::binary).write(head.data(), whole.gcount());
  return path.string();
}

class DyingModule : public testing::TestWithParam<DyingCase> {};

TEST_P(DyingModule, EndsTheProbeNeverTheToolAndLeavesNoFile) {
  const DyingCase &dying = GetParam();
  const ScratchFolder folder;
  const std::string library = dying.library.empty() ? truncatedCopy(folder) : dying.library;
  const auto before = folder.files();
  // The probe's end is seen when it happens, not when the last holder of its pipe lets go: the
  // helper of fork_crash holds it for two minutes.
  const auto soon = [start = std::chrono::steady_clock::now()] {
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
  };
  {
    const ToolResult result = folder.run({"render", library, "--samples", "4096", "--wav",
                                          "out.wav", "--csv", "out.csv", "--raw", "out.raw"});
    EXPECT_TRUE(soon());
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(dying.render_says), std::string::npos) << result.err;
    EXPECT_EQ(folder.files(), before);
  }
  {
    const ToolResult result = folder.run({"validate", library, "--seed", "1", "--timeout", "20",
                                          "--include", "processing.outputs-written"});
    EXPECT_TRUE(soon());
    EXPECT_EQ(result.status, dying.validate_status) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(dying.validate_says), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(folder.files(), before);
  }
}

const DyingCase kStackOverflow{"stack_overflow", DYING_STACK_OVERFLOW_LIBRARY,
                               "crashed with SIGSEGV", "the module crashed with SIGSEGV", 2};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DyingModule,
    testing::Values(DyingCase{"truncated", "", "crashed with SIGBUS", "crashed with SIGBUS", 3},
                    DyingCase{"constructor_crash", DYING_CONSTRUCTOR_LIBRARY,
                              "crashed with SIGSEGV", "crashed with SIGSEGV", 3},
                    kStackOverflow,
                    DyingCase{"fork_crash", FORK_CRASH_LIBRARY, "crashed with SIGSEGV",
                              "the module crashed with SIGSEGV", 2},
                    DyingCase{"exit_in_process", DYING_EXIT_LIBRARY,
                              "ended its process (exit status 0)",
                              "the process ended during the check with exit status 0", 2}),
    [](const testing::TestParamInfo<DyingCase> &param) { return param.param.name; });

} // namespace
