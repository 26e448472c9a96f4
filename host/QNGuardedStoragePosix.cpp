#include "QNGuardedStorage.h"

#include <new>

// The guard zones' markers catch writes here; no page protection.
QNGuardedStorage::QNGuardedStorage(size_t count) : m_size(count) {
  m_data = new float[count];
  m_region = m_data;
}

void QNGuardedStorage::release() noexcept {
  delete[] static_cast<float *>(m_region);
  m_region = nullptr;
}
