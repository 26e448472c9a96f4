// The memory behind a guarded sample buffer. On Windows it sits between two inaccessible pages
// (VirtualAlloc, VirtualProtect), its end flush against the second, so a module that reads or
// writes beyond the buffer's guard zones faults at once, and the probe reports the access
// violation with the module-relative address. Elsewhere it is ordinary heap memory. One file per
// platform: QNGuardedStoragePosix.cpp, QNGuardedStorageWindows.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

class QNGuardedStorage {
public:
  // count floats, contents unspecified; throws std::bad_alloc.
  explicit QNGuardedStorage(size_t count);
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
  QNGuardedStorage(const QNGuardedStorage &other) : QNGuardedStorage(other.m_size) {
    std::copy(other.m_data, other.m_data + other.m_size, m_data);
  }
  QNGuardedStorage &operator=(const QNGuardedStorage &other) {
    if (this != &other) {
      QNGuardedStorage copy(other);
      release();
      take(copy);
    }
    return *this;
  }

  float *data() { return m_data; }
  const float *data() const { return m_data; }
  size_t size() const { return m_size; }

private:
  void release() noexcept;
  void take(QNGuardedStorage &other) noexcept {
    m_region = std::exchange(other.m_region, nullptr);
    m_region_bytes = std::exchange(other.m_region_bytes, 0);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }

  void *m_region = nullptr; // what was allocated, guard pages included
  size_t m_region_bytes = 0;
  float *m_data = nullptr;
  size_t m_size = 0;
};
