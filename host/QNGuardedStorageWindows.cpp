#include "QNGuardedStorage.h"
#include "QNPlatformMutex.h"

#include <mutex>
#include <new>
#include <vector>
#include <windows.h>

namespace {

size_t pageBytes() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// Buffers cut from shared reservations. A reservation takes at least 64 KiB of address space, so
// one per buffer would let a few hundred instances of a many-pinned module exhaust the 2 GiB of
// a 32-bit process. An arena is one reservation cut into slots laid end to end after one page
// left out: [page][slot][page][slot][page]..., each slot's accessible pages committed and every
// page between them only reserved, which faults on any access as an inaccessible page does.
// Slots are taken in order; a freed slot is decommitted, and the arena released once its last
// slot is. A buffer too large for an arena gets a reservation of its own, laid out the same way.
class ArenaPool {
public:
  static ArenaPool &instance() {
    // Never destroyed: a buffer may outlive every other static object.
    static ArenaPool *const pool = new ArenaPool;
    return *pool;
  }

  void *take(size_t bytes) {
    const size_t page = pageBytes();
    const size_t span = bytes + page; // the slot and the page after it
    const std::lock_guard lock(m_mutex);
    if (page + span > kArenaBytes) {
      unsigned char *own = reserve(page + span);
      try {
        return commitIn(own, page, bytes);
      } catch (...) {
        VirtualFree(own, 0, MEM_RELEASE);
        throw;
      }
    }
    if (m_arenas.empty() || m_arenas.back().used + span > kArenaBytes) {
      m_arenas.push_back({reserve(kArenaBytes), page, 0});
    }
    Arena &arena = m_arenas.back();
    void *slot = commitIn(arena.base, arena.used, bytes);
    arena.used += span;
    ++arena.live;
    return slot;
  }

  void give(void *slot, size_t bytes) noexcept {
    auto *address = static_cast<unsigned char *>(slot);
    const std::lock_guard lock(m_mutex);
    for (auto arena = m_arenas.begin(); arena != m_arenas.end(); ++arena) {
      if (address >= arena->base && address < arena->base + kArenaBytes) {
        VirtualFree(address, bytes, MEM_DECOMMIT);
        if (--arena->live == 0) {
          VirtualFree(arena->base, 0, MEM_RELEASE);
          m_arenas.erase(arena);
        }
        return;
      }
    }
    // A reservation of its own, starting one page before the slot.
    VirtualFree(address - pageBytes(), 0, MEM_RELEASE);
  }

private:
  static constexpr size_t kArenaBytes = size_t{4} << 20;
  struct Arena {
    unsigned char *base;
    size_t used; // bytes from base already cut into slots, the page left out first included
    size_t live; // slots taken and not yet given back
  };

  static unsigned char *reserve(size_t bytes) {
    void *base = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) {
      throw std::bad_alloc();
    }
    return static_cast<unsigned char *>(base);
  }

  static void *commitIn(unsigned char *base, size_t offset, size_t bytes) {
    void *slot = VirtualAlloc(base + offset, bytes, MEM_COMMIT, PAGE_READWRITE);
    if (slot == nullptr) {
      throw std::bad_alloc();
    }
    return slot;
  }

  QNPlatformMutex m_mutex;
  std::vector<Arena> m_arenas;
};

} // namespace

size_t QNGuardedStorage::granuleBytes() {
  static const size_t page = pageBytes();
  return page;
}

QNGuardedStorage::QNGuardedStorage(size_t samples, size_t minimum_guard)
    : m_samples(samples), m_minimum_guard(minimum_guard),
      m_layout(QNGuardedLayout::of(samples, minimum_guard, granuleBytes())) {
  m_data = static_cast<float *>(ArenaPool::instance().take(m_layout.floats * sizeof(float)));
}

void QNGuardedStorage::release() noexcept {
  if (m_data != nullptr) {
    ArenaPool::instance().give(m_data, m_layout.floats * sizeof(float));
    m_data = nullptr;
  }
}
