// What a watcher notes when a module takes or gives back a heap block: counted only inside a
// module call, and reported as a realtime event on the process path. Shared by the Linux
// watcher (the C library's entries) and the Windows one (the module DLL's import table).
#pragma once

#include "QNModuleCall.h"

namespace QNHeapNotes {

inline void allocated(const void *pointer, const char *what, const void *caller) {
  if (pointer == nullptr || QNModuleCall::current() == QNCallKind::None) {
    return;
  }
  QNModuleWatch::noteAllocation();
  if (QNModuleCall::onProcessPath()) {
    QNModuleWatch::noteRealtime(QNRealtimeRule::Allocation, what, caller);
  }
}

inline void freed(const void *pointer, const char *what, const void *caller) {
  if (pointer == nullptr || QNModuleCall::current() == QNCallKind::None) {
    return;
  }
  QNModuleWatch::noteFree();
  if (QNModuleCall::onProcessPath()) {
    QNModuleWatch::noteRealtime(QNRealtimeRule::Allocation, what, caller);
  }
}

} // namespace QNHeapNotes
