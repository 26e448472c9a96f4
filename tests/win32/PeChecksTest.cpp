// driftel's checks of a Windows module's file, on the built driftel.dll and on copies of it with
// one fault put in by patching bytes: each fault is caught by the check meant for it, and the
// reader never reads outside a damaged file.
#include "QNPeChecks.h"
#include "QNPeImage.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kDll =
    std::filesystem::path(DRIFTEL_WIN32_BUILD_DIR) / "module/driftel.dll";

std::vector<unsigned char> dllBytes() { return QNPeImage::readFile(kDll); }

uint32_t peOffset(const std::vector<unsigned char> &bytes) {
  uint32_t offset = 0;
  std::memcpy(&offset, bytes.data() + 0x3C, 4);
  return offset;
}

// Replaces every occurrence of from (with its NUL) by to, of the same length.
void replaceName(std::vector<unsigned char> &bytes, const std::string &from,
                 const std::string &to) {
  ASSERT_EQ(from.size(), to.size());
  const std::string needle = from + '\0';
  int replaced = 0;
  for (auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
       at != bytes.end(); at = std::search(at + 1, bytes.end(), needle.begin(), needle.end())) {
    std::copy(to.begin(), to.end(), at);
    ++replaced;
  }
  ASSERT_GT(replaced, 0) << from << " is not in the DLL";
}

struct Verdicts {
  std::string format, exports, imports;
  std::string reasons;
};

Verdicts judge(const ScratchFolder &folder, const std::vector<unsigned char> &bytes) {
  const auto path = folder.path() / "module.dll";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  Verdicts verdicts;
  std::string *slots[] = {&verdicts.format, &verdicts.exports, &verdicts.imports};
  size_t i = 0;
  for (const QNValidatorCheck &check : QNPeChecks::all()) {
    const QNCheckResult result = check.run({path, 0});
    *slots[i++] = statusName(result.status);
    verdicts.reasons += std::string(check.name) + ": " + result.reason + "\n";
    for (const std::string &detail : result.details) {
      verdicts.reasons += "  " + detail + "\n";
    }
  }
  return verdicts;
}

struct PeFault {
  std::string name;
  std::function<void(std::vector<unsigned char> &)> patch;
  std::string format, exports, imports;
  std::string says;
};

void PrintTo(const PeFault &fault, std::ostream *out) { *out << fault.name; }

class PeChecks : public testing::TestWithParam<PeFault> {};

TEST(PeChecksOfTheDll, TheBuiltDllPassesAndItsImportsAreListed) {
  if (!std::filesystem::is_regular_file(kDll)) {
    GTEST_SKIP() << "the win32 preset is not built (" << kDll << ")";
  }
  const ScratchFolder folder;
  const Verdicts verdicts = judge(folder, dllBytes());
  EXPECT_EQ(verdicts.format, "pass") << verdicts.reasons;
  EXPECT_EQ(verdicts.exports, "pass") << verdicts.reasons;
  EXPECT_EQ(verdicts.imports, "pass") << verdicts.reasons;
  EXPECT_NE(verdicts.reasons.find("imports: KERNEL32.dll, msvcrt.dll"), std::string::npos)
      << verdicts.reasons;
  EXPECT_NE(verdicts.reasons.find("exports: getModuleProperties, makeModule"), std::string::npos)
      << verdicts.reasons;
}

TEST_P(PeChecks, EachFaultIsCaughtByItsCheck) {
  if (!std::filesystem::is_regular_file(kDll)) {
    GTEST_SKIP() << "the win32 preset is not built (" << kDll << ")";
  }
  const PeFault &fault = GetParam();
  std::vector<unsigned char> bytes = dllBytes();
  fault.patch(bytes);
  const ScratchFolder folder;
  const Verdicts verdicts = judge(folder, bytes);
  EXPECT_EQ(verdicts.format, fault.format) << verdicts.reasons;
  EXPECT_EQ(verdicts.exports, fault.exports) << verdicts.reasons;
  EXPECT_EQ(verdicts.imports, fault.imports) << verdicts.reasons;
  EXPECT_NE(verdicts.reasons.find(fault.says), std::string::npos) << verdicts.reasons;
}

INSTANTIATE_TEST_SUITE_P(
    PatchedCopies, PeChecks,
    testing::Values(PeFault{"machine_x86_64",
                            [](auto &b) {
                              b[peOffset(b) + 4] = 0x64;
                              b[peOffset(b) + 5] = 0x86;
                            },
                            "fail", "pass", "pass", "PE32 for machine 0x8664"},
                    PeFault{"not_a_dll", [](auto &b) { b[peOffset(b) + 23] &= 0xDF; }, "fail",
                            "pass", "pass", "not a DLL"},
                    PeFault{"export_renamed",
                            [](auto &b) { replaceName(b, "makeModule", "makeModulX"); }, "pass",
                            "fail", "pass", "no export makeModule"},
                    PeFault{"compiler_runtime_import",
                            [](auto &b) { replaceName(b, "msvcrt.dll", "libgcc.dll"); }, "pass",
                            "pass", "fail", "imports libgcc.dll, a compiler's runtime DLL"},
                    PeFault{"non_system_import",
                            [](auto &b) { replaceName(b, "KERNEL32.dll", "NOTSYS32.dll"); }, "pass",
                            "pass", "warning",
                            "imports NOTSYS32.dll, which no Windows installation"},
                    PeFault{"truncated", [](auto &b) { b.resize(1024); }, "fail", "skipped",
                            "skipped", "beyond the end of the file"},
                    PeFault{"pe_header_beyond_file",
                            [](auto &b) {
                              b[0x3C] = 0xF0;
                              b[0x3F] = 0x7F;
                            },
                            "fail", "skipped", "skipped", "beyond the end of the file"},
                    PeFault{"no_pe_signature", [](auto &b) { b[peOffset(b)] = 'X'; }, "fail",
                            "skipped", "skipped", "no \"PE\\0\\0\" signature"}),
    [](const testing::TestParamInfo<PeFault> &param) { return param.param.name; });

} // namespace
