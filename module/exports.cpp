// The library's two exports and its load notification.
#include "Driftel.h"
#include "ThreadLocalWord.h"

#include <new>

namespace {
// The reason code of the platform's unload notification.
constexpr uint32_t kProcessDetach = 0;
// The handle the platform gave us at load; kept as the platform expects, never used otherwise.
void *g_instance_handle = nullptr;
} // namespace

extern "C" {

QN_EXPORT int32_t QN_CDECL getModuleProperties(int32_t index, QNModuleProperties *props) {
  // Nothing can be written through a null record.
  if (props == nullptr) {
    return 0;
  }
  props->sdk_version = QN_SDK_VERSION;
  if (index != 0) {
    return 0;
  }
  return Driftel::describeModule(props) ? 1 : 0;
}

QN_EXPORT QNPlugin *QN_CDECL makeModule(int32_t index, int32_t type, qnaudioMasterCallback host,
                                        void *host_reserved) {
  if (index != 0 || type != QN_MODULE_TYPE_AUDIO) {
    return nullptr;
  }
  // The instance owns itself from here on and ends itself on MOD_CLOSE.
  auto *module = new (std::nothrow) Driftel(host, host_reserved);
  return module != nullptr ? module->plugin() : nullptr;
}

// Called by the platform on process and thread attach and detach. Not exported. Besides keeping
// the handle, it frees the per-thread random state's slot when the library is unloaded
// (process detach with a null reserved argument); at process exit (reserved not null) the
// process ends anyway, and other libraries' threads may already be gone, so it does nothing.
int QN_STDCALL DllMain(void *instance, uint32_t reason, void *reserved) {
  g_instance_handle = instance;
  if (reason == kProcessDetach && reserved == nullptr) {
    releaseThreadLocalWord();
  }
  return 1;
}

} // extern "C"

void *driftelInstanceHandle() { return g_instance_handle; }
