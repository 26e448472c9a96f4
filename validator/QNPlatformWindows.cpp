#include "QNPlatform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#include <tlhelp32.h>

namespace {

struct ThreadStart {
  void (*body)(void *, int);
  void *context;
  int index;
};

DWORD WINAPI startThread(LPVOID parameter) {
  // Room for the probe's crash report should the module overflow this thread's stack.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  const auto *start = static_cast<const ThreadStart *>(parameter);
  start->body(start->context, start->index);
  return 0;
}

void runOne(void *context, int /*index*/) {
  const auto *start = static_cast<const std::pair<void (*)(void *), void *> *>(context);
  start->first(start->second);
}

} // namespace

void QNPlatform::runInFreshThread(void (*body)(void *), void *context) {
  std::pair<void (*)(void *), void *> start{body, context};
  runInFreshThreads(1, runOne, &start);
}

void QNPlatform::runInFreshThreads(int count, void (*body)(void *, int), void *context) {
  std::vector<ThreadStart> starts;
  for (int index = 0; index < count; ++index) {
    starts.push_back({body, context, index});
  }
  std::vector<HANDLE> threads;
  DWORD failure = 0;
  for (ThreadStart &start : starts) {
    HANDLE thread = CreateThread(nullptr, 0, startThread, &start, 0, nullptr);
    if (thread == nullptr) {
      failure = GetLastError();
      break;
    }
    threads.push_back(thread);
  }
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (failure != 0) {
    throw std::system_error(static_cast<int>(failure), std::system_category(),
                            "cannot start a thread");
  }
}

long QNPlatform::nextThreadSlot() {
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) {
    return -1;
  }
  TlsFree(slot);
  return static_cast<long>(slot);
}

std::vector<unsigned long> QNPlatform::threadIds() {
  std::vector<unsigned long> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return ids;
  }
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD process = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process) {
      ids.push_back(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string QNPlatform::threadName(unsigned long /*id*/) { return {}; }

void QNPlatform::sleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

uintptr_t QNPlatform::holdableSelf() {
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                       THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                       0)) {
    return 0;
  }
  return reinterpret_cast<uintptr_t>(self);
}

void QNPlatform::releaseHoldable(uintptr_t thread) {
  if (thread != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(thread));
  }
}

bool QNPlatform::holdIfIn(uintptr_t thread, uintptr_t begin, uintptr_t end,
                          void (*whileHeld)(void *), void *context) {
  const auto handle = reinterpret_cast<HANDLE>(thread);
  if (thread == 0 || SuspendThread(handle) == static_cast<DWORD>(-1)) {
    return false;
  }
  // The context is read once the thread has stopped: the system waits for that.
  CONTEXT stopped{};
  stopped.ContextFlags = CONTEXT_CONTROL;
  bool inside = false;
  if (GetThreadContext(handle, &stopped)) {
#if defined(_M_IX86) || defined(__i386__)
    const uintptr_t next = stopped.Eip;
#else
    const uintptr_t next = stopped.Rip;
#endif
    inside = next >= begin && next < end;
  }
  if (inside) {
    whileHeld(context);
  }
  ResumeThread(handle);
  return inside;
}

std::pair<uintptr_t, uintptr_t> QNPlatform::imageRange(const void *address) {
  HMODULE image = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &image)) {
    return {0, 0};
  }
  const auto base = reinterpret_cast<uintptr_t>(image);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *headers =
      reinterpret_cast<const IMAGE_NT_HEADERS *>(base + static_cast<uintptr_t>(dos->e_lfanew));
  return {base, base + headers->OptionalHeader.SizeOfImage};
}

const char *const QNPlatform::kHeldObjects = "handles";

namespace {

// The system's table of every handle of every process (SystemExtendedHandleInformation), read
// through ntdll: the documented count (GetProcessHandleCount) tells no kinds, and Wine answers
// it with 0 whatever the process holds.
constexpr ULONG kExtendedHandleInformation = 64;
constexpr ULONG kObjectTypeInformation = 2;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformation = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
using QueryObject = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);
struct HandleEntry {
  PVOID object;
  ULONG_PTR process;
  ULONG_PTR handle;
  ULONG access;
  USHORT creator_back_trace;
  USHORT type_index;
  ULONG attributes;
  ULONG reserved;
};
constexpr ULONG kHandleInformation = 16;
struct ShortHandleEntry {
  ULONG process;
  UCHAR type_index;
  UCHAR attributes;
  USHORT handle;
  PVOID object;
  ULONG access;
};
struct UnicodeText {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};

template <class Function> Function ntdllFunction(const char *name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a looked-up export.
  return reinterpret_cast<Function>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

// The handle table in one class of the system's answer, or nothing where the system will not
// give it.
std::optional<std::vector<unsigned char>> systemHandleTable(ULONG information_class) {
  static const auto query = ntdllFunction<QuerySystemInformation>("NtQuerySystemInformation");
  if (query == nullptr) {
    return std::nullopt;
  }
  std::vector<unsigned char> table(256 * 1024);
  for (;;) {
    ULONG needed = 0;
    const LONG status =
        query(information_class, table.data(), static_cast<ULONG>(table.size()), &needed);
    if (status == kInfoLengthMismatch && table.size() < (64u << 20)) {
      table.resize(std::max<size_t>(table.size() * 2, needed + 4096));
      continue;
    }
    if (status != 0) {
      return std::nullopt;
    }
    return table;
  }
}

// The entries of one table whose process is this one, as handles.
template <class Entry>
std::vector<HANDLE> handlesOfThisProcess(const std::vector<unsigned char> &table, size_t first) {
  ULONG_PTR count = 0;
  std::memcpy(&count, table.data(), sizeof count);
  count = std::min<ULONG_PTR>(count, (table.size() - first) / sizeof(Entry));
  std::vector<HANDLE> handles;
  const DWORD process = GetCurrentProcessId();
  for (ULONG_PTR i = 0; i < count; ++i) {
    Entry entry{};
    std::memcpy(&entry, table.data() + first + i * sizeof entry, sizeof entry);
    if (entry.process == process) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the table gives each handle's value.
      handles.push_back(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(entry.handle)));
    }
  }
  return handles;
}

// This process's handles, from the extended table (whole handle values) where the system gives
// it, else from the older one; nothing where neither is given.
std::optional<std::vector<HANDLE>> ownHandles() {
  if (const auto table = systemHandleTable(kExtendedHandleInformation)) {
    return handlesOfThisProcess<HandleEntry>(*table, 2 * sizeof(ULONG_PTR));
  }
  if (const auto table = systemHandleTable(kHandleInformation)) {
    return handlesOfThisProcess<ShortHandleEntry>(*table, sizeof(ULONG_PTR));
  }
  return std::nullopt;
}

// "Event", "File", "Thread": the kind of object a handle stands for, as the system names it.
std::string kindOf(HANDLE handle) {
  static const auto query = ntdllFunction<QueryObject>("NtQueryObject");
  // The type's name, then the room for its text.
  alignas(UnicodeText) unsigned char information[1024] = {};
  if (query == nullptr ||
      query(handle, kObjectTypeInformation, information, sizeof information, nullptr) != 0) {
    return "of an unknown kind";
  }
  UnicodeText name{};
  std::memcpy(&name, information, sizeof name);
  std::string text;
  for (USHORT i = 0; name.buffer != nullptr && i < name.length / 2; ++i) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the system's own text.
    const wchar_t c = name.buffer[i];
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text.empty() ? "of an unknown kind" : text;
}

} // namespace

QNPlatform::HeldObjects QNPlatform::heldObjects() {
  HeldObjects held;
  if (const auto handles = ownHandles()) {
    held.total = handles->size();
    for (HANDLE handle : *handles) {
      ++held.by_kind[kindOf(handle)];
    }
    return held;
  }
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) != FALSE) {
    held.total = count;
  }
  return held;
}

namespace {

// Under Wine on Linux, a Windows program is a Linux process, and Wine counts no page faults
// (GetProcessMemoryInfo answers 0): the calling thread asks the kernel itself, as the Linux
// probe does (getrusage(RUSAGE_THREAD), through the i386 system-call gate).
bool underWineOnLinux() {
  static const bool on_linux = [] {
    using HostVersion = void(CDECL *)(const char **, const char **);
    const auto host = ntdllFunction<HostVersion>("wine_get_host_version");
    const char *system = nullptr;
    const char *release = nullptr;
    if (host == nullptr) {
      return false;
    }
    host(&system, &release);
    return system != nullptr && std::strcmp(system, "Linux") == 0;
  }();
  return on_linux;
}

std::optional<uint64_t> linuxThreadPageFaults() {
  // struct rusage on i386: two timevals, then fourteen longs; the minor and major fault counts
  // are the fifth and sixth of them.
  constexpr long kGetrusage = 77;
  constexpr long kThread = 1;
  std::array<unsigned long, 18> usage{};
  long result = kGetrusage;
  asm volatile("int $0x80" : "+a"(result) : "b"(kThread), "c"(usage.data()) : "memory");
  if (result != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(usage[8]) + usage[9];
}

} // namespace

std::optional<uint64_t> QNPlatform::pageFaults() {
  if (underWineOnLinux()) {
    return linuxThreadPageFaults();
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) == FALSE) {
    return std::nullopt;
  }
  return counters.PageFaultCount;
}
