#include "QNGuardedStorage.h"

#include <new>
#include <windows.h>

namespace {

size_t pageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

} // namespace

// [no access page][slack < 16 bytes][the floats][no access page]: the floats end flush against
// the trailing page, up to the 16-byte alignment modules may rely on for vector loads, and the
// leading page catches accesses before them.
QNGuardedStorage::QNGuardedStorage(size_t count) : m_size(count) {
  const size_t page = pageSize();
  const size_t bytes = count * sizeof(float);
  const size_t body = (bytes + page - 1) / page * page;
  m_region_bytes = body + 2 * page;
  m_region = VirtualAlloc(nullptr, m_region_bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (m_region == nullptr) {
    throw std::bad_alloc();
  }
  auto *base = static_cast<unsigned char *>(m_region);
  DWORD previous = 0;
  if (VirtualProtect(base, page, PAGE_NOACCESS, &previous) == FALSE ||
      VirtualProtect(base + page + body, page, PAGE_NOACCESS, &previous) == FALSE) {
    release();
    throw std::bad_alloc();
  }
  const size_t slack = (body - bytes) & ~static_cast<size_t>(15);
  m_data = reinterpret_cast<float *>(base + page + slack);
}

void QNGuardedStorage::release() noexcept {
  if (m_region != nullptr) {
    VirtualFree(m_region, 0, MEM_RELEASE);
    m_region = nullptr;
  }
}
