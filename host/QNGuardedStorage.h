// The memory behind a guarded sample buffer. On Windows it lies between two inaccessible pages,
// both flush against its guard zones, so a module that reads or writes beyond them faults at
// once and the probe reports the access violation with the module-relative address; buffers
// share the system's reservations, whose 64 KiB granularity would otherwise exhaust a 32-bit
// address space long before memory runs out. Elsewhere it is ordinary heap memory. One file per
// platform: QNGuardedStoragePosix.cpp, QNGuardedStorageWindows.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

// Where a guarded buffer's floats lie in its accessible memory: [leading guard][samples][trailing
// guard], the whole a number of protection granules (pages), so each guard zone ends flush
// against the memory beyond it, and the samples start on a 16-byte boundary, which modules may
// rely on for vector loads. The same arithmetic on every platform, only the granule differs.
struct QNGuardedLayout {
  static constexpr size_t kAlignment = 16;
  size_t floats = 0;   // the accessible floats, guard zones included
  size_t leading = 0;  // guard floats before the samples: at least the minimum
  size_t trailing = 0; // guard floats after them: the minimum and less than 16 bytes more

  // granule_bytes: the protection granule, a multiple of 16 (16 where nothing is protected);
  // minimum_guard: floats, a multiple of 4.
  static constexpr QNGuardedLayout of(size_t samples, size_t minimum_guard, size_t granule_bytes) {
    constexpr size_t kAlignedFloats = kAlignment / sizeof(float);
    const size_t needed = (samples + 2 * minimum_guard) * sizeof(float);
    const size_t bytes = (needed + granule_bytes - 1) / granule_bytes * granule_bytes;
    QNGuardedLayout layout;
    layout.floats = bytes / sizeof(float);
    layout.leading = (layout.floats - samples - minimum_guard) / kAlignedFloats * kAlignedFloats;
    layout.trailing = layout.floats - samples - layout.leading;
    return layout;
  }
};

class QNGuardedStorage {
public:
  // Room for samples floats between guard zones of at least minimum_guard floats each (a
  // multiple of 4); contents unspecified. Throws std::bad_alloc.
  QNGuardedStorage(size_t samples, size_t minimum_guard);
  ~QNGuardedStorage() { release(); }
  QNGuardedStorage(QNGuardedStorage &&other) noexcept { take(other); }
  QNGuardedStorage &operator=(QNGuardedStorage &&other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  // A copy has storage of its own, guarded the same way.
  QNGuardedStorage(const QNGuardedStorage &other)
      : QNGuardedStorage(other.m_samples, other.m_minimum_guard) {
    std::copy(other.m_data, other.m_data + other.m_layout.floats, m_data);
  }
  QNGuardedStorage &operator=(const QNGuardedStorage &other) {
    if (this != &other) {
      QNGuardedStorage copy(other);
      release();
      take(copy);
    }
    return *this;
  }

  // Every accessible float, guard zones included.
  float *data() { return m_data; }
  const float *data() const { return m_data; }
  size_t size() const { return m_layout.floats; }
  const QNGuardedLayout &layout() const { return m_layout; }
  // The protection granule this platform's storage uses.
  static size_t granuleBytes();

private:
  void release() noexcept;
  void take(QNGuardedStorage &other) noexcept {
    m_samples = std::exchange(other.m_samples, 0);
    m_minimum_guard = std::exchange(other.m_minimum_guard, 0);
    m_layout = std::exchange(other.m_layout, QNGuardedLayout{});
    m_data = std::exchange(other.m_data, nullptr);
  }

  size_t m_samples = 0;
  size_t m_minimum_guard = 0;
  QNGuardedLayout m_layout;
  float *m_data = nullptr;
};
