#include "QNCheckSupport.h"

#include "QNHostError.h"
#include "QNModuleCall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <dlfcn.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

std::string QNCheckSupport::emulator() {
  const char *name = std::getenv("DRIFTEL_PROBE_EMULATOR");
  return name == nullptr ? std::string() : std::string(name);
}

bool QNCheckSupport::machineEmulated() { return emulator().rfind("qemu-system", 0) == 0; }

std::unique_ptr<QNModuleLibrary> QNCheckSupport::load(const QNCheckContext &context) {
  auto library = std::make_unique<QNModuleLibrary>(context.library);
  // Loading is the loader's work, slow under emulation: a loaded library is progress.
  context.reportProgress();
  return library;
}

const char *QNCheckSupport::kNotCounted =
    "heap use not counted: this process has no allocation watcher (run through the probe)";

std::optional<int64_t> QNCheckSupport::moduleBlocksHeld() {
  if (!QNModuleWatch::counted()) {
    return std::nullopt;
  }
  return QNModuleWatch::heap().live();
}

std::string QNCheckSupport::textProblem(const char *text, size_t max_length) {
  if (text == nullptr) {
    return "is null";
  }
  const size_t length = strnlen(text, max_length + 1);
  if (length > max_length) {
    return "has no NUL within " + std::to_string(max_length + 1) + " bytes";
  }
  if (length == 0) {
    return "is empty";
  }
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
      return "holds control character " + QNHexWord(c) + " at byte " + std::to_string(i);
    }
  }
  return {};
}

uint64_t QNCheckSupport::seedFor(const QNCheckContext &context, const char *part) {
  uint64_t hash = context.seed;
  for (const char *c = part; *c != '\0'; ++c) {
    hash = mix(hash ^ static_cast<unsigned char>(*c));
  }
  return hash;
}

bool QNCheckSupport::sameRecord(const QNPlugin &a, const QNPlugin &b,
                                bool compare_process_routine) {
  return a.magic == b.magic && a.version == b.version && a.host_reserved == b.host_reserved &&
         a.object == b.object && a.reserved_1 == b.reserved_1 &&
         a.dispatcher_callback == b.dispatcher_callback &&
         (!compare_process_routine || a.process_routine == b.process_routine) &&
         a.event_callback == b.event_callback &&
         std::memcmp(a.reserved_2, b.reserved_2, sizeof a.reserved_2) == 0;
}

uint64_t QNCheckSupport::mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

std::optional<QNCodeFrame> QNCheckSupport::codeFrameOf(const void *address) {
  if (address == nullptr) {
    return std::nullopt;
  }
#if defined(_WIN32)
  HMODULE module = nullptr;
  char path[MAX_PATH + 1] = {};
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(address), &module) == 0 ||
      GetModuleFileNameA(module, path, MAX_PATH) == 0) {
    return std::nullopt;
  }
  return QNCodeFrame{path, static_cast<uint64_t>(static_cast<const char *>(address) -
                                                 reinterpret_cast<const char *>(module))};
#elif defined(__linux__)
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  return QNCodeFrame{info.dli_fname,
                     static_cast<uint64_t>(static_cast<const char *>(address) -
                                           static_cast<const char *>(info.dli_fbase))};
#else
  return std::nullopt;
#endif
}

namespace {

// The frame of a return address the walk gave, when it lies in the library named module: one
// byte back, since a return address is the instruction after the call and the call itself lies
// on the line that made it.
std::optional<QNCodeFrame> moduleFrameAt(const void *return_address, const std::string &module) {
  auto frame = QNCheckSupport::codeFrameOf(static_cast<const char *>(return_address) - 1);
  if (frame && QNCodeFrame::fileNameOf(frame->library) == module) {
    return frame;
  }
  return std::nullopt;
}

} // namespace

const void *QNCheckSupport::firstFrameIn(const void *const *stack, size_t depth,
                                         const std::filesystem::path &library) {
  const std::string module = QNCodeFrame::fileNameOf(library.string());
  for (size_t i = 0; i < depth; ++i) {
    if (moduleFrameAt(stack[i], module)) {
      return stack[i];
    }
  }
  return nullptr;
}

std::optional<QNCallStack> QNCheckSupport::stackBehind(const void *address,
                                                       const void *const *stack, size_t depth,
                                                       const std::filesystem::path &library) {
  const auto own = codeFrameOf(address);
  if (!own) {
    return std::nullopt;
  }
  QNCallStack result;
  result.token = own->text();
  // The walk starts in the watcher: its frames, and the runtime's between it and the module,
  // come first. Frames of other libraries between the module's are the runtime's, or, where the
  // walk reads the stack word by word, stale words of frames that have returned: passed over.
  const std::string module = QNCodeFrame::fileNameOf(library.string());
  for (size_t i = 0; i < depth && result.frames.size() < QNCallStack::kMaxFrames; ++i) {
    if (const auto frame = moduleFrameAt(stack[i], module)) {
      result.frames.push_back(*frame);
    }
  }
  if (result.frames.empty()) {
    return std::nullopt;
  }
  return result;
}

std::string QNCheckSupport::whereIs(const void *address) {
  const auto frame = codeFrameOf(address);
  if (!frame) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
  }
  std::string where = frame->text();
#if defined(__linux__)
  // The loader knows the exported symbol, where there is one; driftel names it better where the
  // library's own symbols are at hand.
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
    where += std::string(" (in ") + info.dli_sname + ")";
  }
#endif
  return where;
}
