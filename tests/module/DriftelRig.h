// A Driftel on a recording host, driven as a host drives it: the sample rate and the pin
// variables set through the record's dispatcher, blocks run through its process slot. Each of the
// five pins is bound to a buffer that the rig owns.
#pragma once

#include "Driftel.h"
#include "RecordingHost.h"
#include "TestFiles.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

struct DriftelInputs {
  float min;
  float max;
  float freq;
  float rise;
};

// What Out's buffer holds before a run, so a sample left unwritten shows.
inline constexpr float kUnwritten = -12345.0f;

// The work runs in a thread of its own, so the random sequence starts from its first number.
template <class Work> void inFreshThread(Work work) { std::thread(work).join(); }

class DriftelRig {
public:
  DriftelRig(float sampleRate, size_t length, DriftelInputs inputs) {
    host.answer(HOST_PIN_COUNT, Driftel::kPinCount);
    dispatch(MOD_SET_SAMPLE_RATE, 0, nullptr, sampleRate);
    for (std::vector<float> &buffer : buffers) {
      buffer.assign(length, kUnwritten);
    }
    setInputs(inputs);
    for (int32_t pin = 0; pin < Driftel::kPinCount; ++pin) {
      bind(pin, buffers[static_cast<size_t>(pin)].data());
    }
  }

  int32_t dispatch(int32_t opcode, int32_t index = 0, void *ptr = nullptr, float opt = 0.0f) {
    QNPlugin *record = module.plugin();
    return record->dispatcher_callback(record, opcode, index, 0, ptr, opt);
  }

  void open() { dispatch(MOD_OPEN); }

  // Stores a buffer's address in the pin's variable, as the host does.
  void bind(int32_t pin, float *buffer) {
    QNPinProperties properties{};
    dispatch(MOD_GET_PIN_PROPERTIES, pin, &properties);
    *static_cast<float **>(properties.variable_ptr) = buffer;
  }

  // The four inputs from sample `from` to the end of the buffers.
  void setInputs(DriftelInputs inputs, size_t from = 0) {
    const std::array<float, 4> values{inputs.min, inputs.max, inputs.freq, inputs.rise};
    for (size_t pin = 0; pin < values.size(); ++pin) {
      std::fill(buffers[pin].begin() + static_cast<std::ptrdiff_t>(from), buffers[pin].end(),
                values[pin]);
    }
  }

  void process(int32_t position, int32_t count) {
    QNPlugin *record = module.plugin();
    record->process_routine(record->object, position, count);
  }

  std::vector<float> &out() { return buffers[Driftel::kOutPin]; }
  DriftelState &state() { return module.generatorState(); }

  RecordingHost host;
  Driftel module{RecordingHost::callback(), nullptr};
  std::array<std::vector<float>, Driftel::kPinCount> buffers;
};
