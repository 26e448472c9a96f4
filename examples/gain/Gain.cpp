// A module of one input and one output: Out is In at half its level, sample by sample.
#include <QNModule_base.h>

#include <cstdint>
#include <new>

namespace {

constexpr float kGain = 0.5f;

class Gain final : public QNModule_base {
public:
  using QNModule_base::QNModule_base;

  // Index 0 declares the input and index 1 the output. Any other index returns false without
  // touching the record, so this module declares exactly two pins.
  bool getPinProperties(int32_t index, QNPinProperties *properties) override {
    switch (index) {
    case 0:
      // The host receives the address of the member pointer, not a buffer. It stores its buffer
      // address there, and process reads through it.
      properties->variable_ptr = &m_in;
      properties->direction = DIR_INPUT;
      properties->datatype = DT_FSAMPLE;
      properties->name = "In";
      properties->default_value = "5";
      properties->extra_text = "10,-10,10,-10";
      return true;
    case 1:
      properties->variable_ptr = &m_out;
      properties->direction = DIR_OUTPUT;
      properties->datatype = DT_FSAMPLE;
      properties->name = "Out";
      return true;
    default:
      return false;
    }
  }

  void open() override {
    // The routine is installed before the base open builds the pins. The streaming status is sent
    // only when more than one pin exists and getPin yields a non-null pin 1.
    SetProcessFunction(processFunction<&Gain::process>());
    QNModule_base::open(); // builds the pins
    if (pinCount() > 1) {
      if (QNPin *out = getPin(1)) {
        out->SendStatus(SampleClock(), PIN_STATUS_STREAMING);
      }
    }
  }

  // The per-block routine: no allocation, no host call.
  void process(int32_t position, int32_t count) {
    // Both pointers are offset by the same position, so input and output stay aligned sample for
    // sample. A count of zero or less writes nothing.
    const float *in = m_in + position;
    float *out = m_out + position;
    for (int32_t i = 0; i < count; ++i) {
      out[i] = in[i] * kGain;
    }
  }

private:
  // These stay null until the host stores its buffer addresses through the variables handed out by
  // getPinProperties.
  float *m_in = nullptr;
  float *m_out = nullptr;
};

} // namespace

extern "C" {

QN_EXPORT int32_t QN_CDECL getModuleProperties(int32_t index, QNModuleProperties *props) {
  // A null record returns 0 before any write.
  if (props == nullptr) {
    return 0;
  }
  props->sdk_version = QN_SDK_VERSION;
  // The SDK version is written for every index, but only index 0 fills in the rest and returns 1.
  if (index != 0) {
    return 0;
  }
  props->name = "Half Gain";
  props->id = "Example Half Gain";
  props->about = "Half Gain \nOut is In at half its level. \n";
  return 1;
}

QN_EXPORT QNPlugin *QN_CDECL makeModule(int32_t index, int32_t type, qnaudioMasterCallback host,
                                        void *host_reserved) {
  // Only index 0 with the audio type yields an instance; every other pair returns null.
  if (index != 0 || type != QN_MODULE_TYPE_AUDIO) {
    return nullptr;
  }
  // With nothrow, a failed allocation gives null here instead of throwing across the C boundary.
  auto *module = new (std::nothrow) Gain(host, host_reserved);
  return module != nullptr ? module->plugin() : nullptr;
}

} // extern "C"
