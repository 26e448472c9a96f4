// Maps a plug-in record's address back to the host-side object that drives it: the host callback
// receives nothing else.
#pragma once

#include "QNBoundary.h"
#include "QNPlatformMutex.h"

#include <mutex>
#include <unordered_map>

template <class Owner> class QNRecordRegistry {
public:
  void add(QNPlugin *record, Owner *owner) {
    const std::lock_guard lock(m_mutex);
    m_owners.insert_or_assign(record, owner);
  }
  // Only our own entry: a new instance may already have been given the freed address.
  void remove(QNPlugin *record, Owner *owner) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_owners.find(record);
    if (found != m_owners.end() && found->second == owner) {
      m_owners.erase(found);
    }
  }
  Owner *find(QNPlugin *record) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_owners.find(record);
    return found != m_owners.end() ? found->second : nullptr;
  }

  // One registry per owner type for the whole process.
  static QNRecordRegistry &global() {
    static QNRecordRegistry registry;
    return registry;
  }

private:
  QNPlatformMutex m_mutex;
  std::unordered_map<QNPlugin *, Owner *> m_owners;
};
