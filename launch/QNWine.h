// Wine as driftel uses it, to run the Win32 probe on Linux, by the route that works here:
//
//   direct  Wine runs here (the kernel runs 32-bit code): the probe runs under Wine in the
//           user's private prefix, made once by the wine-prefix helper (loudly: each step, its
//           log, one retry, an error naming the log); when the run ends every process of the
//           prefix ends with it, unless a session someone keeps was already running.
//   vm      it cannot: the probe runs under Wine in the small virtual machine of the Wine session
//           (the wine-session helper), reached through driftel-relay on a loopback port. A
//           running session is joined; otherwise driftel starts one and ends it when its run ends
//           (and the session ends by itself should driftel die first). The probe and the library
//           are copied into a folder of this run inside the shared cache folder, so the machine
//           reads what is on disk now, not what it cached of an older build.
//
// No file the user names goes near the machine: only the probe runs there, and driftel writes
// every output here, in place. DRIFTEL_WINE_ROUTE=vm forces the machine, =direct forbids it.
// One prefix per user: ${XDG_CACHE_HOME:-~/.cache}/driftel/wine-prefix (DRIFTEL_CACHE or
// DRIFTEL_WINE_HOME replaces the folder), shared with the tests; DRIFTEL_WINEPREFIX names one of
// the user's own, used as it is or refused, never wiped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace QNWine {
// The user's driftel cache folder: the prefix, the session's state, the machine's boot image.
std::filesystem::path cacheFolder();
std::filesystem::path prefix();
// words run under the prefix's environment.
std::vector<std::string> command(const std::vector<std::string> &words);
// The path as Wine's programs see it: drive Z: is the Unix root.
std::string windowsPath(const std::string &path);
// The command that runs the Win32 probe on the library by this machine's route. The route is
// decided, and the session joined or started, at the first call of a run. Throws QNToolError
// with one line saying why when no route runs it here.
std::vector<std::string> probeCommand(const std::filesystem::path &library,
                                      const std::filesystem::path &probe);
// Whether this run's probes run in the virtual machine: false until a probe command was made.
bool inVirtualMachine();
} // namespace QNWine
