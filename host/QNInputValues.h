// What the host feeds the input pins: per pin a QNPinInput (a pin's default text's value until
// the caller sets one), or one function of pin and sample for all of them. The values depend on
// the sample counted from open only, so they are the same however the blocks fall.
#pragma once

#include "QNPinInput.h"
#include "QNPinLayout.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The value fed to an input pin at a sample counted from open, the same however blocks fall.
using QNInputProfile = std::function<float(int32_t pin, uint64_t sample)>;

class QNInputValues {
public:
  // Throws QNHostError (InvalidArgument) for a pin the layout does not hold or not as an input.
  void set(const QNPinLayout &layout, int32_t pin, QNPinInput input);
  const QNPinInput &input(int32_t pin) const;
  void setProfile(QNInputProfile profile) { m_profile = std::move(profile); }

  // Once the layout's buffers exist: pins not set follow their default texts.
  void settle(const QNPinLayout &layout);
  // Writes the samples now .. now + count - 1 into the first count samples of each input buffer.
  void fill(const QNPinLayout &layout, uint64_t now, int32_t count) const;

private:
  void grow(size_t count);

  std::vector<QNPinInput> m_inputs;
  std::vector<bool> m_set;
  std::vector<std::optional<float>> m_constants; // a constant input's value, once settled
  QNInputProfile m_profile;
};
