// Driftel: a random automation source. New values between Min and Max, Freq x 10 per second,
// reached along straight ramps over the share Rise x 0.1 of each period.
#pragma once

#include "DriftelGenerator.h"
#include "QNModule_base.h"

class Driftel final : public QNModule_base {
public:
  static constexpr int32_t kPinCount = 5;
  static constexpr int32_t kOutPin = 4;

  Driftel(qnaudioMasterCallback host, void *host_reserved) noexcept;
  ~Driftel() override;

  // Writes the module's three texts into the record; needs no instance.
  static bool describeModule(QNModuleProperties *record);

  void onPinStatusChange(QNPin *pin) override;
  void open() override;
  void close() override;
  bool getPinProperties(int32_t index, QNPinProperties *properties) override;

  // The process routine: position is the block's first sample within every pin buffer.
  void generateBlock(int32_t position, int32_t count);

  // For tests that must place the generator at a chosen state (e.g. near the counter's wrap).
  DriftelState &generatorState() { return m_generator; }

private:
  float *m_min_buffer = nullptr;
  float *m_max_buffer = nullptr;
  float *m_freq_buffer = nullptr;
  float *m_rise_buffer = nullptr;
  float *m_out_buffer = nullptr;
  DriftelState m_generator{};
};
