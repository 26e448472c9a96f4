/*
 * Works out which machine a module library is built for by reading its header, and builds the
 * command lines that start the matching probe process. inspect checks that the path is a readable
 * regular file, then tells an ELF shared object from a Windows module by its first bytes.
 * probeCommands turns a target into one or more argument vectors, finding the probe through
 * findProbe, which searches beside the running tool and in the helper directory derived from it.
 */
#include "QNLibraryFile.h"

#include "QNInputFile.h"
#include "QNPeImage.h"
#include "QNProbeProcess.h"
#include "QNToolError.h"
#include "QNWine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

uint16_t word16(const unsigned char *bytes) {
  // Reads a little-endian 16-bit value: the bytes 0x3e, 0x00 give 62.
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The probe of a target: named by an environment variable, beside driftel, among the installed
// kit's helpers, or in the build tree of the target's own preset next to driftel's.
std::filesystem::path findProbe(const char *variable, const char *beside,
                                const std::filesystem::path &in_build_tree) {
  // A non-empty variable wins with no check that the file exists; an empty one is treated as
  // unset.
  if (const char *named = std::getenv(variable); named != nullptr && *named != '\0') {
    return named;
  }
  const std::filesystem::path here = QNLibraryFile::toolDirectory();
  std::error_code error;
  // Candidates are tried in order, and the error_code form keeps an unreadable directory from
  // throwing; only a regular file is accepted.
  for (const auto &candidate :
       {here / beside, QNLibraryFile::helperDirectory() / beside, here / in_build_tree}) {
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate.lexically_normal();
    }
  }
  throw QNToolError(std::string("no probe to run this library: build it (") +
                    in_build_tree.lexically_normal().string() +
                    " beside driftel's build) or name it in " + variable);
}

} // namespace

std::filesystem::path QNLibraryFile::toolDirectory() {
  std::error_code error;
  // If /proc/self/exe cannot be read, the current directory takes its place, so the probe search
  // then starts there.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

std::filesystem::path QNLibraryFile::helperDirectory() {
  // A tool in /usr/bin gives /usr/libexec/driftel.
  return (toolDirectory() / "../libexec/driftel").lexically_normal();
}

const char *QNLibraryFile::targetName(QNLibraryTarget target) {
  switch (target) {
  case QNLibraryTarget::X86_64:
    return "x86-64";
  case QNLibraryTarget::I386:
    return "i386";
  case QNLibraryTarget::Win32:
    return "Win32";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return "";
}

QNLibraryTarget QNLibraryFile::inspect(const std::filesystem::path &library) {
  // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
  std::string name = "'";
  name += library.string();
  name += "'";
  std::error_code error;
  // The order sets the message: a missing path and a directory each get their own text before
  // requireRegular rejects any other file that is not regular.
  if (!std::filesystem::exists(library, error)) {
    throw QNToolError("no library at " + name);
  }
  if (std::filesystem::is_directory(library, error)) {
    throw QNToolError("cannot load " + name + ": it is a directory");
  }
  QNInputFile::requireRegular(library);
  std::ifstream file(library, std::ios::binary);
  std::array<unsigned char, 512> header{};
  file.read(reinterpret_cast<char *>(header.data()), static_cast<std::streamsize>(header.size()));
  // A file shorter than 512 bytes sets eof, so good() is false, but a nonzero gcount still lets it
  // through; only a read that got nothing is an error.
  const auto got = static_cast<size_t>(file.gcount());
  if (!file.good() && got == 0) {
    throw QNToolError("cannot read " + name);
  }
  // At least 20 bytes are needed to reach the two-byte field at offset 18. The literal is split
  // because \x7f followed directly by E and F would be read as one longer hex escape.
  if (got >= 20 && std::memcmp(header.data(),
                               "\x7f"
                               "ELF",
                               4) == 0) {
    const int elf_class = header[4];
    const uint16_t machine = word16(header.data() + 18);
    // Class 2 with machine 62 maps to X86_64 and class 1 with machine 3 to I386; any other pairing
    // is refused, with both numbers in the message.
    if (elf_class == 2 && machine == 62) {
      return QNLibraryTarget::X86_64;
    }
    if (elf_class == 1 && machine == 3) {
      return QNLibraryTarget::I386;
    }
    throw QNToolError(name + " is an ELF file for machine " + std::to_string(machine) + " (class " +
                      std::to_string(elf_class) + "); driftel runs x86-64 and i386 libraries");
  }
  if (got >= 2 && header[0] == 'M' && header[1] == 'Z') {
    QNPeImage image;
    try {
      // Unlike the ELF case, the whole file is read and parsed, so damage anywhere in its headers
      // becomes a QNToolError.
      image = QNPeImage::parse(QNPeImage::readFile(library));
    } catch (const QNPeImage::Malformed &problem) {
      throw QNToolError(name + " is a damaged Windows module: " + problem.what());
    }
    if (image.machine() == QNPeImage::kMachineI386 &&
        image.optionalMagic() == QNPeImage::kPe32Magic) {
      return QNLibraryTarget::Win32;
    }
    throw QNToolError(name + " is a " + image.formatName() +
                      " Windows module; modules of this interface are 32-bit x86 DLLs");
  }
  throw QNToolError(name + " is not a module library (neither an ELF shared object nor a "
                           "Windows DLL)");
}

std::vector<std::vector<std::string>>
QNLibraryFile::probeCommands(QNLibraryTarget target, const std::filesystem::path &library) {
  // The path is made absolute so that the probe finds it whatever its own working directory is; an
  // empty library stays empty.
  const std::string path =
      library.empty() ? std::string() : std::filesystem::absolute(library).string();
  switch (target) {
  case QNLibraryTarget::X86_64: {
    const auto probe = findProbe("DRIFTEL_PROBE_X86_64", "driftel-probe", "../probe/driftel-probe");
    // With no library, the x86-64 probe starts with no argument at all.
    if (library.empty()) {
      return {{probe.string()}};
    }
    return {{probe.string(), path}};
  }
  case QNLibraryTarget::I386: {
    const auto probe =
        findProbe("DRIFTEL_PROBE_I386", "driftel-probe-i386", "../../i386/probe/driftel-probe");
    // Where the kernel runs no 32-bit code, the probe runs under user-mode emulation.
    std::vector<std::vector<std::string>> commands{{probe.string(), path}};
    // Each entry is a whole argument vector: the probe on its own first, then one for each of
    // these emulators found executable, in the order listed.
    for (const char *qemu : {"/usr/bin/qemu-i386-static", "/usr/bin/qemu-i386"}) {
      if (::access(qemu, X_OK) == 0) {
        commands.push_back({qemu, probe.string(), path});
      }
    }
    return commands;
  }
  case QNLibraryTarget::Win32: {
    const auto probe = findProbe("DRIFTEL_PROBE_WIN32", "driftel-probe.exe",
                                 "../../win32/probe/driftel-probe.exe");
#if defined(_WIN32)
    return {{probe.string(), path}};
#else
    // Outside Windows, QNWine::probeCommand supplies the single command from the library and probe
    // paths.
    return {QNWine::probeCommand(library, probe)};
#endif
  }
  }
  // Reached only for a target value outside the enumerators.
  throw QNToolError("'" + library.string() + "' is for no target driftel knows");
}
