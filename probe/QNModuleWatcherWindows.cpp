// The Win32 probe's watch over a module's heap: as each module DLL is loaded, the entries of its
// import address table for the C runtime's allocation functions (malloc, calloc, realloc, free,
// from whichever runtime DLL it imports them) and the system heap's (HeapAlloc, HeapReAlloc,
// HeapFree) are pointed at counting stand-ins here, which go on to the function the loader had
// bound. Only that DLL's own calls pass through them, its statically linked C++ runtime's
// operator new included; the probe's own allocations never do.
// The same tables' entries for what blocks or enters the system (waits, sleeps and yields,
// critical sections and slim locks, file and console I/O, kernel objects signalled or made) are
// pointed at small thunks that note the call when it comes from the process path and jump on to
// the bound function with the stack untouched, so one thunk serves any signature, stdcall or
// cdecl, variadic included. Calls the DLL makes through the system's own DLLs, or through
// functions it looks up itself, are not seen.
#include "QNHeapNotes.h"
#include "QNModuleCall.h"
#include "QNModuleWatcher.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

#define QN_CALLER __builtin_return_address(0)

using QNHeapNotes::allocated;
using QNHeapNotes::freed;

using Malloc = void *(__cdecl *)(size_t);
using Calloc = void *(__cdecl *)(size_t, size_t);
using Realloc = void *(__cdecl *)(void *, size_t);
using Free = void(__cdecl *)(void *);
using HeapAllocFunction = LPVOID(WINAPI *)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFunction = LPVOID(WINAPI *)(HANDLE, DWORD, LPVOID, SIZE_T);
using HeapFreeFunction = BOOL(WINAPI *)(HANDLE, DWORD, LPVOID);

// The functions the loader bound for the module library loaded last. Every runtime DLL a module
// could name exports its own malloc, and a library loaded after another was unloaded may bind
// another DLL's (or the same DLL at another address); one module library is loaded at a time, so
// each load's own bindings replace the last one's.
std::atomic<Malloc> g_malloc{nullptr};
std::atomic<Calloc> g_calloc{nullptr};
std::atomic<Realloc> g_realloc{nullptr};
std::atomic<Free> g_free{nullptr};
std::atomic<HeapAllocFunction> g_heap_alloc{nullptr};
std::atomic<HeapReAllocFunction> g_heap_realloc{nullptr};
std::atomic<HeapFreeFunction> g_heap_free{nullptr};

void *__cdecl watchedMalloc(size_t size) {
  void *pointer = g_malloc.load()(size);
  allocated(pointer, "malloc", QN_CALLER);
  return pointer;
}

void *__cdecl watchedCalloc(size_t count, size_t size) {
  void *pointer = g_calloc.load()(count, size);
  allocated(pointer, "calloc", QN_CALLER);
  return pointer;
}

void *__cdecl watchedRealloc(void *old, size_t size) {
  void *pointer = g_realloc.load()(old, size);
  // A new block, a moved one (one freed, one taken) or, for size 0, a freed one.
  if (old == nullptr) {
    allocated(pointer, "realloc", QN_CALLER);
  } else if (size == 0) {
    freed(old, "realloc", QN_CALLER);
  } else if (pointer != nullptr && QNModuleCall::onProcessPath()) {
    QNModuleWatch::noteRealtime(QNRealtimeRule::Allocation, "realloc", QN_CALLER);
  }
  return pointer;
}

void __cdecl watchedFree(void *pointer) {
  freed(pointer, "free", QN_CALLER);
  g_free.load()(pointer);
}

LPVOID WINAPI watchedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  LPVOID pointer = g_heap_alloc.load()(heap, flags, size);
  allocated(pointer, "HeapAlloc", QN_CALLER);
  return pointer;
}

LPVOID WINAPI watchedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID old, SIZE_T size) {
  LPVOID pointer = g_heap_realloc.load()(heap, flags, old, size);
  if (pointer != nullptr && QNModuleCall::onProcessPath()) {
    QNModuleWatch::noteRealtime(QNRealtimeRule::Allocation, "HeapReAlloc", QN_CALLER);
  }
  return pointer;
}

BOOL WINAPI watchedHeapFree(HANDLE heap, DWORD flags, LPVOID pointer) {
  freed(pointer, "HeapFree", QN_CALLER);
  return g_heap_free.load()(heap, flags, pointer);
}

template <class Function>
void *standIn(std::atomic<Function> &original, ULONG_PTR bound, Function replacement) {
  // A table already pointed at the stand-in (the same library loaded again while still loaded)
  // keeps the binding it had.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a bound import is an address.
  if (reinterpret_cast<Function>(bound) != replacement) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    original.store(reinterpret_cast<Function>(bound));
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<void *>(replacement);
}

// What a call of each watched name is on the process path. A wait that may not wait (a timeout
// of 0: a poll) enters the system without blocking, so it counts as a system call, not a wait.
// A try-acquire (TryEnterCriticalSection, TryAcquireSRWLock*) returns at once and is not watched:
// it is how a process routine takes what another thread hands it without ever waiting.
struct WatchedCall {
  const char *name;
  QNRealtimeRule rule;
  int timeout_argument = -1; // the argument holding the wait's timeout in milliseconds
};
constexpr QNRealtimeRule kSleep = QNRealtimeRule::Sleep;
constexpr QNRealtimeRule kLock = QNRealtimeRule::Lock;
constexpr QNRealtimeRule kFile = QNRealtimeRule::InputOutput;
constexpr QNRealtimeRule kKernel = QNRealtimeRule::SystemCall;
constexpr WatchedCall kWatchedCalls[] = {
    // Sleeps and yields: the thread gives the processor away.
    {"Sleep", kSleep},
    {"SleepEx", kSleep},
    {"SwitchToThread", kSleep},
    // Waits, and the locks that wait while another thread holds them.
    {"WaitForSingleObject", kLock, 1},
    {"WaitForSingleObjectEx", kLock, 1},
    {"WaitForMultipleObjects", kLock, 3},
    {"WaitForMultipleObjectsEx", kLock, 3},
    {"SignalObjectAndWait", kLock, 2},
    {"MsgWaitForMultipleObjects", kLock, 3},
    {"MsgWaitForMultipleObjectsEx", kLock, 2},
    {"SleepConditionVariableCS", kLock, 2},
    {"SleepConditionVariableSRW", kLock, 2},
    {"WaitOnAddress", kLock, 3},
    {"EnterCriticalSection", kLock},
    {"AcquireSRWLockExclusive", kLock},
    {"AcquireSRWLockShared", kLock},
    {"SendMessageA", kLock},
    {"SendMessageW", kLock},
    // Files, consoles and the debugger's output, through the system or the C runtime.
    {"CreateFileA", kFile},
    {"CreateFileW", kFile},
    {"CreateFile2", kFile},
    {"ReadFile", kFile},
    {"WriteFile", kFile},
    {"ReadFileEx", kFile},
    {"WriteFileEx", kFile},
    {"FlushFileBuffers", kFile},
    {"SetFilePointer", kFile},
    {"SetFilePointerEx", kFile},
    {"SetEndOfFile", kFile},
    {"GetFileSize", kFile},
    {"GetFileSizeEx", kFile},
    {"DeviceIoControl", kFile},
    {"DeleteFileA", kFile},
    {"DeleteFileW", kFile},
    {"GetFileAttributesA", kFile},
    {"GetFileAttributesW", kFile},
    {"FindFirstFileA", kFile},
    {"FindFirstFileW", kFile},
    {"WriteConsoleA", kFile},
    {"WriteConsoleW", kFile},
    {"ReadConsoleA", kFile},
    {"ReadConsoleW", kFile},
    {"OutputDebugStringA", kFile},
    {"OutputDebugStringW", kFile},
    {"LoadLibraryA", kFile},
    {"LoadLibraryW", kFile},
    {"LoadLibraryExA", kFile},
    {"LoadLibraryExW", kFile},
    {"fopen", kFile},
    {"_wfopen", kFile},
    {"fclose", kFile},
    {"fread", kFile},
    {"fwrite", kFile},
    {"fflush", kFile},
    {"fputs", kFile},
    {"fputc", kFile},
    {"puts", kFile},
    {"putchar", kFile},
    {"fgets", kFile},
    {"fgetc", kFile},
    {"fprintf", kFile},
    {"printf", kFile},
    {"vfprintf", kFile},
    {"vprintf", kFile},
    {"fseek", kFile},
    {"_open", kFile},
    {"_read", kFile},
    {"_write", kFile},
    {"_close", kFile},
    {"_lseek", kFile},
    // Kernel objects made, signalled or closed, and threads started: no wait, but a trip into
    // the system all the same.
    {"SetEvent", kKernel},
    {"ResetEvent", kKernel},
    {"PulseEvent", kKernel},
    {"ReleaseMutex", kKernel},
    {"ReleaseSemaphore", kKernel},
    {"CreateEventA", kKernel},
    {"CreateEventW", kKernel},
    {"CreateMutexA", kKernel},
    {"CreateMutexW", kKernel},
    {"CreateSemaphoreA", kKernel},
    {"CreateSemaphoreW", kKernel},
    {"CloseHandle", kKernel},
    {"DuplicateHandle", kKernel},
    {"CreateThread", kKernel},
    {"_beginthreadex", kKernel},
    {"_beginthread", kKernel},
    {"ResumeThread", kKernel},
    {"SuspendThread", kKernel},
    {"PostMessageA", kKernel},
    {"PostMessageW", kKernel},
    {"VirtualProtect", kKernel},
    // Memory from the system itself, past the heap's stand-ins above.
    {"VirtualAlloc", QNRealtimeRule::Allocation},
    {"VirtualFree", QNRealtimeRule::Allocation},
};
constexpr size_t kWatchedCallCount = sizeof kWatchedCalls / sizeof kWatchedCalls[0];

// The function each watched name was bound to at the last load, as for the heap above.
std::array<std::atomic<void *>, kWatchedCallCount> g_watched_bound{};

} // namespace

// Called by the thunks below, with the stack as the module's call left it but for one word:
// frame[0] is the address just after the thunk's own call (which tells the thunk), frame[1] the
// module's return address, frame[2] onwards the call's arguments. Answers the function to go on
// to. Nothing here may change what the module sees of its call: the registers the thunk clobbers
// are free at a call in both conventions, and the thread's last error is put back.
extern "C" const void *qnWatchedCall(const uintptr_t *frame);

// One thunk per watched name, 16 bytes apart: each calls the common part, which asks
// qnWatchedCall where to go, drops the thunk's return address and jumps there, so the bound
// function returns straight to the module, with the arguments the module pushed.
asm(R"(
  .text
qnWatchCommon:
  pushl %esp
  call _qnWatchedCall
  addl $8, %esp
  jmp *%eax
  .globl _qnWatchThunks
  .balign 16
_qnWatchThunks:
  .rept 128
  .balign 16
  call qnWatchCommon
  .endr
)");
extern "C" char qnWatchThunks[];

namespace {

constexpr size_t kThunks = 128;
constexpr size_t kThunkBytes = 16;
static_assert(kWatchedCallCount <= kThunks, "a watched name without a thunk");

} // namespace

extern "C" const void *qnWatchedCall(const uintptr_t *frame) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the thunk's own return address.
  const auto index =
      static_cast<size_t>(reinterpret_cast<const char *>(frame[0]) - qnWatchThunks) / kThunkBytes;
  const WatchedCall &call = kWatchedCalls[index];
  // Saved first: reading the thread's call kind may go through the system's thread storage.
  const DWORD last_error = GetLastError();
  if (QNModuleCall::onProcessPath()) {
    QNRealtimeRule rule = call.rule;
    if (call.timeout_argument >= 0 && frame[2 + call.timeout_argument] == 0) {
      rule = QNRealtimeRule::SystemCall;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the return address the module's call pushed.
    QNModuleWatch::noteRealtime(rule, call.name, reinterpret_cast<const void *>(frame[1]));
  }
  SetLastError(last_error);
  return g_watched_bound[index].load();
}

namespace {

// The thunk for watched name index, its binding kept as a heap stand-in's is.
void *thunkFor(size_t index, ULONG_PTR bound) {
  return standIn(g_watched_bound[index], bound,
                 static_cast<void *>(qnWatchThunks + index * kThunkBytes));
}

// The stand-in for one imported name, or nullptr for a name that is not watched.
void *standInFor(const char *name, ULONG_PTR bound) {
  for (size_t index = 0; index < kWatchedCallCount; ++index) {
    if (std::strcmp(name, kWatchedCalls[index].name) == 0) {
      return thunkFor(index, bound);
    }
  }
  if (std::strcmp(name, "malloc") == 0) {
    return standIn(g_malloc, bound, &watchedMalloc);
  }
  if (std::strcmp(name, "calloc") == 0) {
    return standIn(g_calloc, bound, &watchedCalloc);
  }
  if (std::strcmp(name, "realloc") == 0) {
    return standIn(g_realloc, bound, &watchedRealloc);
  }
  if (std::strcmp(name, "free") == 0) {
    return standIn(g_free, bound, &watchedFree);
  }
  if (std::strcmp(name, "HeapAlloc") == 0) {
    return standIn(g_heap_alloc, bound, &watchedHeapAlloc);
  }
  if (std::strcmp(name, "HeapReAlloc") == 0) {
    return standIn(g_heap_realloc, bound, &watchedHeapReAlloc);
  }
  if (std::strcmp(name, "HeapFree") == 0) {
    return standIn(g_heap_free, bound, &watchedHeapFree);
  }
  return nullptr;
}

// NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-bounds-pointer-arithmetic):
// the loaded image is read through the offsets its own headers give.
void watchImports(void *handle) {
  auto *base = static_cast<unsigned char *>(handle);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *headers = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &table =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (table.VirtualAddress == 0) {
    return;
  }
  // The loader ends the table at the first entry without a name or without a bound table.
  for (const auto *entry =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + table.VirtualAddress);
       entry->Name != 0 && entry->FirstThunk != 0; ++entry) {
    if (entry->OriginalFirstThunk == 0) {
      continue; // the names are gone once the loader has bound the table
    }
    const auto *names =
        reinterpret_cast<const IMAGE_THUNK_DATA *>(base + entry->OriginalFirstThunk);
    auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        continue;
      }
      const auto *byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
      void *replacement =
          standInFor(reinterpret_cast<const char *>(byName->Name), slots->u1.Function);
      if (replacement == nullptr) {
        continue;
      }
      DWORD protection = 0;
      if (VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                         &protection) != 0) {
        slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      }
    }
  }
}
// NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-bounds-pointer-arithmetic)

} // namespace

void QNInstallModuleWatcher() {
  QNModuleWatch::install("module import tables", nullptr, watchImports);
}
