// Calls the two exports with any index and type, as a host probing the library would, and keeps
// several instances alive at once before closing them all.
#include "QNBoundary.h"
#include "QNFuzzCheck.h"
#include "QNFuzzHost.h"
#include "QNFuzzInput.h"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" {
int32_t QN_CDECL getModuleProperties(int32_t index, QNModuleProperties *props);
QNPlugin *QN_CDECL makeModule(int32_t index, int32_t type, qnaudioMasterCallback host,
                              void *host_reserved);
}

namespace {

// At most this many instances stay alive. Once the list is full, each new instance is closed right
// after its checks.
constexpr size_t kMaxInstances = 16;
constexpr int32_t kMaxOperations = 512;

void describe(QNFuzzInput &input) {
  const int32_t index = input.integer();
  // One call in 32 passes a null record, which must return 0.
  if (input.pick(32) == 0) {
    QN_FUZZ_CHECK(getModuleProperties(index, nullptr) == 0);
    return;
  }
  // A record longer than the one written, so a write past it shows in the tail.
  alignas(QNModuleProperties) std::array<uint8_t, sizeof(QNModuleProperties) + 8> storage;
  // The record is filled with a known byte, and a copy is kept. Any byte the call should not write
  // can then be compared against that copy.
  std::memset(storage.data(), 0x5A, storage.size());
  const auto pattern = storage;
  QNModuleProperties *props = reinterpret_cast<QNModuleProperties *>(storage.data());
  const int32_t result = getModuleProperties(index, props);
  QN_FUZZ_CHECK(props->sdk_version == QN_SDK_VERSION);
  // The host's bytes inside the record must keep the pattern.
  QN_FUZZ_CHECK(std::memcmp(props->host_bytes,
                            pattern.data() + offsetof(QNModuleProperties, host_bytes),
                            sizeof props->host_bytes) == 0);
  // Nothing past the record may change.
  QN_FUZZ_CHECK(std::memcmp(storage.data() + sizeof *props, pattern.data() + sizeof *props,
                            storage.size() - sizeof *props) == 0);
  if (index != 0) {
    QN_FUZZ_CHECK(result == 0);
    // For a nonzero index, every byte before sdk_version must still hold the pattern.
    QN_FUZZ_CHECK(std::memcmp(storage.data(), pattern.data(),
                              offsetof(QNModuleProperties, sdk_version)) == 0);
    return;
  }
  QN_FUZZ_CHECK(result == 1);
  QN_FUZZ_CHECK(std::string_view(props->name) == "Driftel");
  QN_FUZZ_CHECK(std::string_view(props->id) == "KTW Driftel");
  QN_FUZZ_CHECK(std::string_view(props->about).starts_with("Driftel v.1.0.1 \n"));
}

void closeInstance(QNFuzzHost &host, QNPlugin *plugin, QNFuzzInput &input) {
  // The record is forgotten before MOD_CLOSE, so any host call made during close fails the host's
  // live-record check. Close must return 1 whatever index, value and opt it gets.
  host.forgetRecord(plugin);
  QN_FUZZ_CHECK(plugin->dispatcher_callback(plugin, MOD_CLOSE, input.integer(), input.integer(),
                                            nullptr, input.sample()) == 1);
}

void create(QNFuzzHost &host, QNFuzzInput &input, std::vector<QNPlugin *> &alive) {
  // Index and type are each arbitrary one time in four; otherwise they take the only values that
  // create an instance.
  const int32_t index = input.pick(4) == 0 ? input.integer() : 0;
  const int32_t type = input.pick(4) == 0 ? input.integer() : QN_MODULE_TYPE_AUDIO;
  const qnaudioMasterCallback callback = input.flag() ? QNFuzzHost::callback() : nullptr;
  // Reserved is an arbitrary word that must come back unchanged in the record.
  void *reserved = reinterpret_cast<void *>(static_cast<uintptr_t>(input.word()));
  // The host flags any callback made while makeModule runs, and it accepts the record only once
  // makeModule returns.
  host.beginConstruction();
  QNPlugin *plugin = makeModule(index, type, callback, reserved);
  host.endConstruction(plugin);
  if (index != 0 || type != QN_MODULE_TYPE_AUDIO) {
    QN_FUZZ_CHECK(plugin == nullptr);
    return;
  }
  QN_FUZZ_CHECK(plugin != nullptr);
  QN_FUZZ_CHECK(plugin->magic == QN_PLUGIN_MAGIC && plugin->version == QN_PLUGIN_VERSION);
  QN_FUZZ_CHECK(plugin->host_reserved == reserved && plugin->object != nullptr);
  QN_FUZZ_CHECK(plugin->dispatcher_callback != nullptr && plugin->event_callback != nullptr);
  QN_FUZZ_CHECK(plugin->process_routine != nullptr);
  // Each instance gets its own record and object, but all of them share one dispatcher.
  for (const QNPlugin *other : alive) {
    QN_FUZZ_CHECK(other != plugin && other->object != plugin->object);
    QN_FUZZ_CHECK(other->dispatcher_callback == plugin->dispatcher_callback);
  }
  // A new instance's process slot does nothing, whatever it is given.
  plugin->process_routine(plugin->object, input.integer(), input.integer());
  if (alive.size() < kMaxInstances) {
    alive.push_back(plugin);
  } else {
    closeInstance(host, plugin, input);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QNFuzzInput input(data, size);
  QNFuzzHost host(input);
  std::vector<QNPlugin *> alive;
  for (int32_t step = 0; step < kMaxOperations && !input.empty(); ++step) {
    switch (input.pick(3)) {
    case 0:
      describe(input);
      break;
    case 1:
      create(host, input, alive);
      break;
    default:
      if (!alive.empty()) {
        // The chosen instance is closed and then erased, so it is never closed twice.
        const size_t which = input.pick(static_cast<uint32_t>(alive.size()));
        closeInstance(host, alive[which], input);
        alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(which));
      }
      break;
    }
  }
  // Instances still alive when the input runs out are closed here, while the host is still in
  // scope.
  for (QNPlugin *plugin : alive) {
    closeInstance(host, plugin, input);
  }
  return 0;
}
