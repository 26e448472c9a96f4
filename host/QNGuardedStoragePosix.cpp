#include "QNGuardedStorage.h"

#include <new>

// The guard zones' markers catch writes here; no page protection. The heap's blocks are 16-byte
// aligned, so the granule is the alignment itself and both guard zones fill the block exactly.
size_t QNGuardedStorage::granuleBytes() { return QNGuardedLayout::kAlignment; }

QNGuardedStorage::QNGuardedStorage(size_t samples, size_t minimum_guard)
    : m_samples(samples), m_minimum_guard(minimum_guard),
      m_layout(QNGuardedLayout::of(samples, minimum_guard, granuleBytes())) {
  m_data = new float[m_layout.floats];
}

void QNGuardedStorage::release() noexcept {
  delete[] m_data;
  m_data = nullptr;
}
