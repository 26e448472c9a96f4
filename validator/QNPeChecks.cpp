/*
 * Checks the module file's PE headers without loading it: its format, its two entry-point exports
 * and the DLLs it imports. Each check reads and parses the file again through readImage. Only
 * pe.format fails on headers that cannot be read; the other two are skipped and point to it, so
 * one fault is reported once. QNPeChecks::run times a check and turns a std::exception into a
 * failure. applies picks files by their "MZ" start.
 */
#include "QNPeChecks.h"

#include "QNPeImage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <fstream>
#include <optional>
#include <string_view>

namespace {

// The entry points checkExports requires, by their plain undecorated names.
constexpr std::array<const char *, 2> kExports = {"getModuleProperties", "makeModule"};

// DLLs every Windows installation has. A module may import from these and nothing else.
constexpr std::array<std::string_view, 31> kSystemDlls = {
    "kernel32.dll", "kernelbase.dll", "user32.dll",   "gdi32.dll",    "advapi32.dll",
    "msvcrt.dll",   "ntdll.dll",      "shell32.dll",  "ole32.dll",    "oleaut32.dll",
    "comdlg32.dll", "comctl32.dll",   "ws2_32.dll",   "winmm.dll",    "version.dll",
    "shlwapi.dll",  "rpcrt4.dll",     "imm32.dll",    "setupapi.dll", "crypt32.dll",
    "bcrypt.dll",   "secur32.dll",    "psapi.dll",    "dbghelp.dll",  "uxtheme.dll",
    "dwmapi.dll",   "ucrtbase.dll",   "winspool.drv", "msimg32.dll",  "avrt.dll",
    "dsound.dll"};

// Runtime DLLs of compilers, which users' machines do not have unless something installed them.
constexpr std::array<std::string_view, 9> kCompilerRuntimes = {
    "libgcc",    "libstdc++", "libwinpthread", "vcruntime", "msvcp",
    "ucrtbased", "concrt",    "vcomp",         "libc++"};

// Goes through unsigned char so that tolower never sees a negative value; the DLL lists are
// compared in lower case, since Windows DLL names ignore case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// An exact match against the list, or an API set name: "API-MS-WIN-CRT-RUNTIME-L1-1-0.dll" lowers
// to an "api-ms-win-" prefix and counts as a system DLL.
bool isSystemDll(const std::string &name) {
  const std::string dll = lower(name);
  return std::find(kSystemDlls.begin(), kSystemDlls.end(), dll) != kSystemDlls.end() ||
         startsWith(dll, "api-ms-win-") || startsWith(dll, "ext-ms-win-");
}

// Matched by prefix, so "vcruntime140.dll", "msvcp140.dll" and "libstdc++-6.dll" all count;
// "msvcrt.dll" has 't' at index 5, so the versioned test leaves it to the system list.
bool isCompilerRuntime(const std::string &name) {
  const std::string dll = lower(name);
  // msvcr71.dll to msvcr120.dll: the compiler's, not the system's msvcrt.dll.
  const bool versioned_msvcr = startsWith(dll, "msvcr") && dll.size() > 5 &&
                               std::isdigit(static_cast<unsigned char>(dll[5])) != 0;
  return versioned_msvcr ||
         std::any_of(kCompilerRuntimes.begin(), kCompilerRuntimes.end(),
                     [&](std::string_view prefix) { return startsWith(dll, prefix); });
}

// Gives "none" for an empty list, so a message never ends in an empty name.
std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "none" : text;
}

// The export a decorating compiler would have made of name: "_name", "name@16", "_name@16".
std::optional<std::string> decorated(const std::vector<std::string> &exports,
                                     const std::string &name) {
  // "_makeModule@8" strips '_', keeps "@8" as a stack suffix and is returned; "makeModuleEx"
  // leaves "Ex" and is passed over; the plain name itself is never returned.
  for (const std::string &exported : exports) {
    std::string_view rest = exported;
    if (startsWith(rest, "_")) {
      rest.remove_prefix(1);
    }
    if (!startsWith(rest, name)) {
      continue;
    }
    rest.remove_prefix(name.size());
    const bool stack_suffix = startsWith(rest, "@") && rest.size() > 1 &&
                              std::all_of(rest.begin() + 1, rest.end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c)) != 0;
                              });
    if (exported != name && (rest.empty() || stack_suffix)) {
      return exported;
    }
  }
  return std::nullopt;
}

// The file's headers, or the result a check gives when they cannot be read.
struct Reading {
  // Set only when the headers parse; problem then stays empty.
  std::optional<QNPeImage> image;
  // The text of a Malformed error; any other exception leaves readImage and reaches the catch in
  // QNPeChecks::run when it derives from std::exception.
  std::string problem;
};

Reading readImage(const QNCheckContext &context) {
  Reading reading;
  try {
    reading.image = QNPeImage::parse(QNPeImage::readFile(context.library));
  } catch (const QNPeImage::Malformed &error) {
    reading.problem = error.what();
  }
  return reading;
}

// Skipped rather than failed, so the unreadable file counts against pe.format alone.
QNCheckResult unreadable(const Reading &reading) {
  return QNCheckResult::skipped("the file's headers cannot be read (" + reading.problem +
                                "); pe.format fails for it");
}

QNCheckResult checkFormat(const QNCheckContext &context) {
  const Reading reading = readImage(context);
  if (!reading.image) {
    return QNCheckResult::fail("not a readable PE module: " + reading.problem);
  }
  const QNPeImage &image = *reading.image;
  // Machine and optional-header magic are tested before the DLL flag, so a 64-bit file is named by
  // its format, not as a non-DLL.
  if (image.machine() != QNPeImage::kMachineI386 ||
      image.optionalMagic() != QNPeImage::kPe32Magic) {
    return QNCheckResult::fail("a " + image.formatName() +
                               " file; the host is a 32-bit x86 process and loads PE32 i386 "
                               "DLLs only" +
                               kRequiredByInterface);
  }
  if (!image.isDll()) {
    return QNCheckResult::fail("a PE32 i386 executable, not a DLL (the DLL flag is not set)" +
                               std::string(kRequiredByInterface));
  }
  return QNCheckResult::pass("a PE32 i386 DLL");
}

QNCheckResult checkExports(const QNCheckContext &context) {
  const Reading reading = readImage(context);
  if (!reading.image) {
    return unreadable(reading);
  }
  const std::vector<std::string> &exports = reading.image->exports();
  const std::vector<std::string> &forwarded = reading.image->forwardedExports();
  std::vector<std::string> problems;
  for (const char *name : kExports) {
    // A name found among the exports is still a problem when it is forwarded; either way no
    // decorated form is sought for it.
    if (std::find(exports.begin(), exports.end(), name) != exports.end()) {
      if (std::find(forwarded.begin(), forwarded.end(), name) != forwarded.end()) {
        problems.push_back(std::string(name) +
                           " is forwarded to another DLL, not code of this one");
      }
      continue;
    }
    // Only a missing plain name leads to a search for a decorated one, telling a naming fault
    // apart from an absent export.
    if (const auto found = decorated(exports, name)) {
      problems.push_back(std::string(name) + " is exported only decorated, as '" + *found + "'");
    } else {
      problems.push_back(std::string("no export ") + name);
    }
  }
  // Checked even when both names are present, since a lookup by name can miss them in an unsorted
  // table.
  if (!reading.image->exportsSorted()) {
    problems.push_back("the export names are not sorted, so a lookup by name (a binary search) "
                       "may not find them");
  }
  QNCheckResult result =
      problems.empty()
          ? QNCheckResult::pass("exports getModuleProperties and makeModule, undecorated")
          : QNCheckResult::fail(joined(problems) + "; hosts look both up by their plain names" +
                                kRequiredByInterface);
  // The full export list goes into the details whether the check passes or fails.
  result.details.push_back("exports: " + joined(exports));
  return result;
}

QNCheckResult checkImports(const QNCheckContext &context) {
  const Reading reading = readImage(context);
  if (!reading.image) {
    return unreadable(reading);
  }
  // A DLL loaded on first use must be there all the same, once the module calls into it.
  std::vector<std::string> dlls = reading.image->importedDlls();
  const std::vector<std::string> &delayed = reading.image->delayLoadedDlls();
  // Delay-loaded DLLs join the imported ones, so both are sorted into runtimes and others alike.
  dlls.insert(dlls.end(), delayed.begin(), delayed.end());
  std::vector<std::string> runtimes;
  std::vector<std::string> others;
  for (const std::string &dll : dlls) {
    // The runtime test comes first: a compiler's runtime is never also passed over as a system
    // DLL.
    if (isCompilerRuntime(dll)) {
      runtimes.push_back(dll);
    } else if (!isSystemDll(dll)) {
      others.push_back(dll);
    }
  }
  QNCheckResult result;
  // A compiler runtime fails the check even beside other foreign DLLs, which then go into the
  // details; foreign DLLs alone only warn.
  if (!runtimes.empty()) {
    result = QNCheckResult::fail(
        "imports " + joined(runtimes) +
        ", a compiler's runtime DLL: the module will not load on a machine without that "
        "compiler; link its runtime statically");
    if (!others.empty()) {
      result.details.push_back("also imports DLLs that are no part of Windows: " + joined(others));
    }
  } else if (!others.empty()) {
    result = QNCheckResult::warning(
        "imports " + joined(others) +
        ", which no Windows installation has: it must be found beside the host or on the PATH");
  } else {
    result = QNCheckResult::pass("imports Windows system DLLs only (" + joined(dlls) + ")");
  }
  // importedDlls is read again, so this line lists the ordinary imports without the delay-loaded
  // ones added to dlls above.
  result.details.push_back("imports: " + joined(reading.image->importedDlls()));
  if (!delayed.empty()) {
    result.details.push_back("delay-loads: " + joined(delayed));
  }
  return result;
}

} // namespace

const std::vector<QNValidatorCheck> &QNPeChecks::all() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  // Built once, on first call; the order here is the order the checks are listed and run in, and
  // none needs a loaded module.
  static const std::vector<QNValidatorCheck> checks = {
      {"pe.format", "the file is a PE32 i386 DLL, read before anything loads it", Interface,
       Nothing, checkFormat},
      {"pe.exports", "getModuleProperties and makeModule exported, undecorated", Interface, Nothing,
       checkExports},
      {"pe.imports", "the DLLs it imports, Windows system DLLs only", HostPractice, Nothing,
       checkImports},
  };
  return checks;
}

QNCheckResult QNPeChecks::run(const QNValidatorCheck &check, const QNCheckContext &context) {
  // Only exceptions derived from std::exception become a failure with their text; others leave
  // this method.
  return QNTimedCheck(check, [&] {
    try {
      return check.run(context);
    } catch (const std::exception &error) {
      return QNCheckResult::fail(std::string("the check could not go on: ") + error.what());
    }
  });
}

// True only when the file opens and its first two bytes are 'M' and 'Z'; a file shorter than two
// bytes fails the read and gives false.
bool QNPeChecks::applies(const std::filesystem::path &library) {
  std::ifstream file(library, std::ios::binary);
  char start[2] = {};
  return file.read(start, 2) && start[0] == 'M' && start[1] == 'Z';
}
