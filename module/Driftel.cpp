/*
 * Connects the Driftel generator to the QNModule_base host interface. getPinProperties hands out,
 * for each pin index, the address of one member buffer pointer taken from a static table. open
 * resets the generator for the sample rate and installs generateBlock as the process routine.
 * generateBlock shifts every buffer by the block position and passes them to generateFast, which
 * advances the m_generator state from block to block.
 */
#include "Driftel.h"
#include "DriftelVersion.h"

#include <array>

namespace {

constexpr const char *kName = "Driftel";
constexpr const char *kId = "KTW Driftel";
constexpr const char *kAbout = "Driftel v." DRIFTEL_VERSION " \n"
                               "by the Driftel developers, driftel@example.org \n"
                               "2026-12-11 \n"
                               "\n"
                               "Free to use in any patch, commercial or not. \n"
                               "Provided as is, without warranty of any kind. \n"
                               "\n"
                               "Random Automation module. Set minimum and maximum of output, \n"
                               "and frequency of new random values. Also set fraction of this \n"
                               "time changing between values. If you want the frequency to be \n"
                               "random, use another Driftel module to control this value. \n";

// One pin's description: buffer is a pointer to member, so one static table serves every instance,
// each call resolving it against this.
struct PinRow {
  float *Driftel::*buffer;
  int32_t direction;
  const char *name;
  const char *default_value; // null: not written
  const char *extra_text;    // null: not written
};

} // namespace

Driftel::Driftel(qnaudioMasterCallback host, void *host_reserved) noexcept
    : QNModule_base(host, host_reserved) {}

Driftel::~Driftel() = default;

bool Driftel::describeModule(QNModuleProperties *record) {
  record->name = kName;
  record->id = kId;
  record->about = kAbout;
  return true;
}

bool Driftel::getPinProperties(int32_t index, QNPinProperties *properties) {
  // Rows in pin index order; extra_text is written only when default_value is, so Out gets
  // neither.
  static const std::array<PinRow, kPinCount> kPins{{
      {&Driftel::m_min_buffer, DIR_INPUT, "Min", "0", "10,0,10,0"},
      {&Driftel::m_max_buffer, DIR_INPUT, "Max", "10", "10,0,10,0"},
      {&Driftel::m_freq_buffer, DIR_INPUT, "Freq", "1", "10,0.1,10,0.1"},
      {&Driftel::m_rise_buffer, DIR_INPUT, "Rise", "1", "100,0,100,0"},
      {&Driftel::m_out_buffer, DIR_OUTPUT, "Out", nullptr, nullptr},
  }};
  // Unsigned, so negative indexes fall among the pins that do not exist.
  const auto row = static_cast<uint32_t>(index);
  // Index -1 casts to 4294967295, so it fails here just as index 5 does.
  if (row >= kPins.size() || properties == nullptr) {
    return false;
  }
  const PinRow &pin = kPins[row];
  // The address of this instance's pointer member, not of the samples it points at.
  properties->variable_ptr = &(this->*pin.buffer);
  properties->direction = pin.direction;
  properties->datatype = DT_FSAMPLE;
  properties->name = pin.name;
  if (pin.default_value != nullptr) {
    properties->default_value = pin.default_value;
    properties->extra_text = pin.extra_text;
  }
  return true;
}

void Driftel::onPinStatusChange(QNPin * /*pin*/) {}
void Driftel::close() {}

void Driftel::open() {
  // The generator is reset and generateBlock installed before the base class's open runs.
  resetGenerator(m_generator, getSampleRate());
  SetProcessFunction(processFunction<&Driftel::generateBlock>());
  QNModule_base::open();
  // Read after the base open; the Out pin's streaming status is stamped with this clock.
  const uint32_t clock = SampleClock();
  // With fewer pins than the table, "Out" does not exist and nothing is announced.
  if (pinCount() > kOutPin) {
    if (QNPin *out = getPin(kOutPin)) {
      out->SendStatus(clock, PIN_STATUS_STREAMING);
    }
  }
}

void Driftel::generateBlock(int32_t position, int32_t count) {
  // Zero or negative counts return before any buffer is checked.
  if (count <= 0) {
    return;
  }
  const DriftelBlock block{m_min_buffer, m_max_buffer, m_freq_buffer, m_rise_buffer, m_out_buffer};
  // A host that left a buffer unset gets nothing read or written, and the state is kept.
  if (block.min == nullptr || block.max == nullptr || block.freq == nullptr ||
      block.rise == nullptr || block.out == nullptr) {
    return;
  }
  // Every pointer moves by position: position 32 with count 64 covers samples 32 through 95 of
  // each buffer.
  const DriftelBlock advanced{block.min + position, block.max + position, block.freq + position,
                              block.rise + position, block.out + position};
  generateFast(m_generator, advanced, count);
}
