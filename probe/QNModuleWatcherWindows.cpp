// The Win32 probe's watch over a module's heap: as each module DLL is loaded, the entries of its
// import address table for the C runtime's allocation functions (malloc, calloc, realloc, free,
// from whichever runtime DLL it imports them) and the system heap's (HeapAlloc, HeapReAlloc,
// HeapFree) are pointed at counting stand-ins here, which go on to the function the loader had
// bound. Only that DLL's own calls pass through them, its statically linked C++ runtime's
// operator new included; the probe's own allocations never do. Locks and system calls are not
// watched on Windows.
#include "QNHeapNotes.h"
#include "QNModuleCall.h"
#include "QNModuleWatcher.h"

#include <windows.h>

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

// The stand-in for one imported name, or nullptr for a name that is not watched.
void *standInFor(const char *name, ULONG_PTR bound) {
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
