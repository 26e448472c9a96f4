// Loads the shipped library again and again and runs whole instance lives through it: create,
// open, process, close; a double open; many instances at once. Meant to run under valgrind
// memcheck (and under AddressSanitizer in the asan build), where any leak or invalid access
// fails it; it also fails by itself when the library answers wrongly.
// Usage: driftel_lifecycle_check path/to/libdriftel.so [rounds]
#include "QNBoundary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kPins = 5;
constexpr int32_t kBlock = 64;

int g_failures = 0;

void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "lifecycle check failed: %s\n", what);
    ++g_failures;
  }
}

// A well-behaved host: five pins, a sample clock that follows the processed samples.
uint32_t g_clock = 0;

QNHostResult QN_CDECL hostCallback(QNPlugin * /*plugin*/, int32_t opcode, int32_t /*index*/,
                                   int32_t /*value*/, void * /*ptr*/, float /*opt*/) {
  switch (opcode) {
  case HOST_PIN_COUNT:
    return kPins;
  case HOST_SAMPLE_CLOCK:
    return static_cast<QNHostResult>(g_clock);
  default:
    return 0;
  }
}

struct Library {
  void *handle = nullptr;
  QNGetModulePropertiesFunction getModuleProperties = nullptr;
  QNMakeModuleFunction makeModule = nullptr;
};

int32_t dispatch(QNPlugin *plugin, int32_t opcode, int32_t index = 0, void *ptr = nullptr) {
  return plugin->dispatcher_callback(plugin, opcode, index, 0, ptr, 0.0f);
}

// One instance as its host holds it.
class Hosted {
public:
  explicit Hosted(const Library &library, qnaudioMasterCallback callback)
      : m_plugin(library.makeModule(0, QN_MODULE_TYPE_AUDIO, callback, nullptr)),
        m_hosted(callback != nullptr), m_buffers(kPins, std::vector<float>(kBlock, 0.25f)) {
    expect(m_plugin != nullptr, "makeModule(0, 1) creates an instance");
    for (int32_t pin = 0; pin < kPins && m_plugin != nullptr; ++pin) {
      QNPinProperties properties{};
      expect(dispatch(m_plugin, MOD_GET_PIN_PROPERTIES, pin, &properties) == 1, "pin declared");
      *static_cast<float **>(properties.variable_ptr) = m_buffers[static_cast<size_t>(pin)].data();
    }
    m_buffers[2].assign(kBlock, 441.0f); // Freq: a period of ten samples
  }
  Hosted(const Hosted &) = delete;
  Hosted &operator=(const Hosted &) = delete;

  void open() { expect(dispatch(m_plugin, MOD_OPEN) == 0, "MOD_OPEN answers 0"); }
  void process() {
    m_plugin->process_routine(m_plugin->object, 0, kBlock);
    m_plugin->process_routine(m_plugin->object, kBlock / 2, kBlock / 2);
    g_clock += kBlock;
  }
  void event(int32_t type, intptr_t ptr) {
    QNEvent event{};
    event.time_stamp = m_hosted ? g_clock : 0; // without a host the instance's clock stays 0
    event.event_type = type;
    event.ptr = reinterpret_cast<void *>(ptr);
    m_plugin->event_callback(m_plugin->object, &event);
  }
  void close() {
    expect(dispatch(m_plugin, MOD_CLOSE) == 1, "MOD_CLOSE answers 1");
    m_plugin = nullptr;
  }
  float lastOut() const { return m_buffers[kPins - 1].back(); }

private:
  QNPlugin *m_plugin;
  bool m_hosted;
  std::vector<std::vector<float>> m_buffers;
};

void runLives(const Library &library, bool full) {
  QNModuleProperties props{};
  expect(library.getModuleProperties(0, &props) == 1 && std::strcmp(props.name, "Driftel") == 0,
         "getModuleProperties(0) describes Driftel");
  expect(library.makeModule(1, QN_MODULE_TYPE_AUDIO, &hostCallback, nullptr) == nullptr,
         "makeModule(1, 1) refuses");

  // create, open, process, close; with a host and without one
  for (qnaudioMasterCallback callback :
       {&hostCallback, static_cast<qnaudioMasterCallback>(nullptr)}) {
    Hosted instance(library, callback);
    instance.open();
    instance.process();
    instance.event(EV_PIN_STATUS, 4);
    instance.event(EV_DATA, 0);
    instance.event(EV_RUN_ROUTINE, 0);
    expect(instance.lastOut() == 0.25f, "Min = Max gives Min");
    instance.close();
  }
  if (!full) {
    return;
  }
  // closed without open; opened twice and three times
  for (int opens = 0; opens <= 3; ++opens) {
    Hosted instance(library, &hostCallback);
    for (int i = 0; i < opens; ++i) {
      instance.open();
      instance.process();
    }
    instance.close();
  }
  // many instances alive at once, closed in the opposite order, then in the same order
  for (bool reverse : {true, false}) {
    std::vector<Hosted *> many;
    for (int i = 0; i < 200; ++i) {
      many.push_back(new Hosted(library, &hostCallback));
      many.back()->open();
    }
    for (Hosted *instance : many) {
      instance->process();
    }
    for (size_t i = 0; i < many.size(); ++i) {
      Hosted *instance = many[reverse ? many.size() - 1 - i : i];
      instance->close();
      delete instance;
    }
  }
}

bool load(const char *path, Library &library) {
  library.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  library.getModuleProperties =
      reinterpret_cast<QNGetModulePropertiesFunction>(dlsym(library.handle, "getModuleProperties"));
  library.makeModule = reinterpret_cast<QNMakeModuleFunction>(dlsym(library.handle, "makeModule"));
  return library.getModuleProperties != nullptr && library.makeModule != nullptr;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/libdriftel.so [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  for (int round = 0; round < rounds; ++round) {
    Library library;
    if (!load(argv[1], library)) {
      return 1;
    }
    runLives(library, round == 0);
    expect(dlclose(library.handle) == 0, "dlclose succeeds");
    // Nothing keeps the library mapped once the host lets it go.
    void *still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    expect(still == nullptr, "the library is unloaded after dlclose");
    if (still != nullptr) {
      dlclose(still);
    }
  }
  if (g_failures != 0) {
    std::fprintf(stderr, "%d lifecycle checks failed\n", g_failures);
    return 1;
  }
  std::printf("lifecycle check: %d rounds of load, instance lives and unload passed\n", rounds);
  return 0;
}
