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

  // driftel's own folder, and the folder of its helpers where the kit is installed
  // (<prefix>/libexec/driftel beside <prefix>/bin): the probes, the relay, the machine's scripts.
  static std::filesystem::path toolDirectory();
  static std::filesystem::path helperDirectory();
};
