#include "ThreadLocalWord.h"

#if defined(_WIN32)

#include <atomic>

// The few kernel entries we need, declared as the platform exports them.
extern "C" {
__declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
__declspec(dllimport) int __stdcall TlsFree(unsigned long index);
__declspec(dllimport) void *__stdcall TlsGetValue(unsigned long index);
__declspec(dllimport) int __stdcall TlsSetValue(unsigned long index, void *value);
}

namespace {

constexpr unsigned long kNoSlot = 0xFFFFFFFFul;
std::atomic<unsigned long> g_slot{kNoSlot};
// Used only if the process has no slot left (the host took them all): one sequence shared by
// every thread, but never a crash, and atomic, so never a torn word either.
std::atomic<uint32_t> g_fallbackWord{0};

// Lock-free: two threads racing here both allocate, one keeps its slot, the other frees its own.
unsigned long slot() {
  unsigned long current = g_slot.load(std::memory_order_acquire);
  if (current != kNoSlot) {
    return current;
  }
  const unsigned long fresh = TlsAlloc();
  if (fresh == kNoSlot) {
    return kNoSlot;
  }
  if (g_slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    return fresh;
  }
  TlsFree(fresh);
  return current;
}

} // namespace

uint32_t threadLocalWord() {
  const unsigned long index = slot();
  if (index == kNoSlot) {
    return g_fallbackWord.load(std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(TlsGetValue(index)));
}

void setThreadLocalWord(uint32_t word) {
  const unsigned long index = slot();
  if (index == kNoSlot) {
    g_fallbackWord.store(word, std::memory_order_relaxed);
    return;
  }
  TlsSetValue(index, reinterpret_cast<void *>(static_cast<uintptr_t>(word)));
}

// Called from the unload notification, when no thread runs library code any more: a later load
// starts with no slot and takes a fresh one.
void releaseThreadLocalWord() {
  const unsigned long index = g_slot.exchange(kNoSlot, std::memory_order_acq_rel);
  if (index != kNoSlot) {
    TlsFree(index);
  }
}

#else

namespace {
thread_local uint32_t t_word = 0;
} // namespace

uint32_t threadLocalWord() { return t_word; }
void setThreadLocalWord(uint32_t word) { t_word = word; }
void releaseThreadLocalWord() {}

#endif
