// driftel on a machine where Wine cannot run directly (it runs no 32-bit code) and may not use
// the virtual machine (DRIFTEL_WINE_ROUTE=direct): it must judge what it can and say at once, in
// one line, why it stops.
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kAbsentDll =
    std::filesystem::path(DRIFTEL_WIN32_BUILD_DIR) / "module/driftel.dll";

// Where Wine cannot run, driftel still judges the file, then says in one line why it stops.
TEST(WineAbsent, DriftelJudgesTheFileAndSaysWhyItStops) {
  if (!std::filesystem::is_regular_file(kAbsentDll)) {
    GTEST_SKIP() << "the win32 preset is not built (" << kAbsentDll << ")";
  }
  if (std::system(("bash '" + std::string(DRIFTEL_WINE_CHECK) + "' >/dev/null").c_str()) == 0) {
    GTEST_SKIP() << "Wine runs directly here; the Wine tests run the DLL";
  }
  ::setenv("DRIFTEL_WINE_ROUTE", "direct", 1);
  const ScratchFolder folder;
  const auto start = std::chrono::steady_clock::now();
  const ToolResult validate = folder.run({"validate", kAbsentDll.string()});
  // At once, in Wine's own words, not after a wait for something that never starts.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
  EXPECT_EQ(validate.status, 3) << validate.out << validate.err;
  EXPECT_NE(validate.err.find("pe.imports: pass"), std::string::npos) << validate.err;
  EXPECT_NE(validate.err.find("is a Windows DLL (PE32 i386), and Wine cannot run here: 'wine "
                              "--version' fails"),
            std::string::npos)
      << validate.err;
  // The file's own checks need no Wine at all.
  const ToolResult file_only = folder.run({"validate", kAbsentDll.string(), "--include", "pe.*"});
  EXPECT_EQ(file_only.status, 0) << file_only.out << file_only.err;
  EXPECT_NE(file_only.out.find("3 passed"), std::string::npos) << file_only.out;
  EXPECT_EQ(file_only.err, "");
  const ToolResult render =
      folder.run({"render", kAbsentDll.string(), "--samples", "100", "--no-plot"});
  EXPECT_EQ(render.status, 1) << render.out << render.err;
  EXPECT_NE(render.err.find("Wine cannot run here"), std::string::npos) << render.err;
  EXPECT_EQ(folder.files(), std::vector<std::string>{});
  ::unsetenv("DRIFTEL_WINE_ROUTE");
}

} // namespace
