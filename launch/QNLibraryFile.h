// What a module library is, read from its file header before anything loads it, and the probe
// that can run it: the x86-64 probe for an x86-64 ELF library, the i386 probe for an i386 one
// (directly where this machine runs 32-bit code, else under qemu-i386-static), and the Win32
// probe, driftel-probe.exe, for a PE32 i386 DLL (under Wine on Linux).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

enum class QNLibraryTarget { X86_64, I386, Win32 };

class QNLibraryFile {
public:
  // Reads the header; throws QNToolError naming what the file is when no probe can run it.
  static QNLibraryTarget inspect(const std::filesystem::path &library);
  static const char *targetName(QNLibraryTarget target);

  // The commands that start the target's probe for this library, first choice first; for an
  // empty path, the x86-64 probe alone, to list its checks. Throws QNToolError when the probe
  // is not built.
  static std::vector<std::vector<std::string>> probeCommands(QNLibraryTarget target,
                                                             const std::filesystem::path &library);
};

// Wine as driftel uses it: a private prefix (build/wine-prefix, or DRIFTEL_WINEPREFIX), no
// debug output, no dialogs. The first Win32 run of a driftel process checks that Wine runs here
// and makes the prefix if it is missing; when that run ends, every process of the prefix ends
// with it (wineserver -k), a hung probe's included.
namespace QNWine {
std::filesystem::path prefix();
// words run under the prefix's environment.
std::vector<std::string> command(const std::vector<std::string> &words);
// The path as Wine's programs see it: drive Z: is the Unix root.
std::string windowsPath(const std::string &path);
// Throws QNToolError with one line saying why when Wine cannot run the library here.
void require(const std::filesystem::path &library);
} // namespace QNWine
