/*
 * Drives one module instance through a render described by a QNRenderPlan and collects what its
 * outputs show. run sets up a QNProbeInstance in a fixed order: floating-point state, pin table,
 * host pin count, rate, block size, shared buffer, hook, then open. For each block it pre-fills
 * the outputs with a marker, writes the inputs from a QNInputProfile keyed by pin and absolute
 * sample, calls process in one or more pieces, and passes each output to inspect. uniform and
 * hostile build inputs from a seed through mix, so one seed gives the same inputs however the
 * blocks are cut. firstDifference compares two outcomes bit for bit.
 */
#include "QNProbeRender.h"

#include "QNPinInput.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <random>
#include <thread>

namespace {

// Formats a float both as a decimal with nine significant digits, which is enough to tell any two
// floats apart, and as its raw bit pattern, so NaN payloads and signed zeros show in messages.
std::string bits(float value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g (0x%08X)", static_cast<double>(value),
                static_cast<unsigned>(std::bit_cast<uint32_t>(value)));
  return text;
}

// Builds the inputs a host would feed from each pin's default text. A pin with no text, or with
// text that does not parse, gives 0. A pin index past the table reuses the last pin's value, and
// an empty table gives 0 everywhere. The sample index is ignored, so each input stays constant.
QNInputProfile defaultTexts(const QNProbeInstance &probe) {
  std::vector<float> values;
  for (const QNPinProperties &pin : probe.pins()) {
    float value = 0.0f;
    if (pin.default_value != nullptr) {
      value = QNPinInput::valueOfDefaultText(pin.default_value).value_or(0.0f);
    }
    values.push_back(value);
  }
  return [values](int32_t pin, uint64_t) {
    if (values.empty()) {
      return 0.0f;
    }
    return values[static_cast<size_t>(
        std::min<int32_t>(pin, static_cast<int32_t>(values.size()) - 1))];
  };
}

// The calls one block of count samples is made of: (position, length) pairs.
std::vector<std::pair<int32_t, int32_t>> callsOf(int32_t count, QNBlockPattern pattern,
                                                 std::mt19937_64 &random) {
  // Only RandomSplits cuts a block into several calls. A single sample cannot be cut, so it and
  // every other pattern get one call that covers the whole block.
  if (pattern != QNBlockPattern::RandomSplits || count < 2) {
    return {{0, count}};
  }
  std::vector<std::pair<int32_t, int32_t>> calls;
  int32_t position = 0;
  while (position < count) {
    const auto left = static_cast<uint64_t>(count - position);
    // Each length lies between 1 and the samples left, so the calls never overlap and end exactly
    // at count; with count 5, lengths 3 then 2 give (0, 3) and (3, 2).
    const auto length = static_cast<int32_t>(1 + random() % left);
    calls.emplace_back(position, length);
    position += length;
  }
  return calls;
}

// Counts unwritten, non-finite and subnormal samples in one output's block, keeping a message for
// the first of each kind over the whole render. A marker sample counts only as unwritten, never as
// non-finite. marker_meaningful is false when the output shares an input's buffer, because that
// buffer held input values rather than the marker.
void inspect(QNRenderOutcome &outcome, size_t output, const std::string &pin, const float *samples,
             int32_t count, uint64_t first, bool marker_meaningful) {
  for (int32_t i = 0; i < count; ++i) {
    const float value = samples[i];
    const std::string where =
        "pin '" + pin + "' sample " + std::to_string(first + static_cast<uint64_t>(i));
    if (marker_meaningful && QNGuardedBuffer::isMarker(value)) {
      if (outcome.unwritten++ == 0) {
        outcome.first_unwritten = where + " not written";
      }
      continue;
    }
    if (!std::isfinite(value)) {
      if (outcome.non_finite++ == 0) {
        outcome.first_non_finite = where + " is " + bits(value);
      }
    } else if (std::fpclassify(value) == FP_SUBNORMAL) {
      if (outcome.subnormal++ == 0) {
        outcome.first_subnormal = where + " is " + bits(value);
      }
    }
  }
  // Marker samples are appended too, so each kept output has one value per rendered sample and
  // renders with different block layouts line up index by index.
  auto &kept = outcome.outputs[output];
  kept.insert(kept.end(), samples, samples + count);
}

} // namespace

// Scrambles a 64-bit value with an add and three xor-shift and multiply steps; it is a pure
// function, so equal arguments always give equal results.
uint64_t QNProbeRender::mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

QNInputProfile QNProbeRender::uniform(uint64_t seed, float low, float high) {
  return [seed, low, high](int32_t pin, uint64_t sample) {
    // The pin goes into the top 16 bits and the sample index below them, so each (pin, sample)
    // pair gets its own key while the index stays under 2^48.
    const uint64_t noise = mix(seed ^ mix(static_cast<uint64_t>(pin) << 48 ^ sample));
    // The top 53 bits times 2^-53 give a double in [0, 1); with low 0, high 10 and unit 0.25 the
    // input is 2.5.
    const double unit = static_cast<double>(noise >> 11) * 0x1.0p-53;
    return static_cast<float>(static_cast<double>(low) +
                              unit * (static_cast<double>(high) - static_cast<double>(low)));
  };
}

QNInputProfile QNProbeRender::hostile(uint64_t seed) {
  static constexpr float kValues[] = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      1e30f,
      -1e30f,
      std::numeric_limits<float>::max(),
      -std::numeric_limits<float>::max(),
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(),
      1e-40f,
      std::numeric_limits<float>::min(),
      0.0f,
      -0.0f,
      1.0f,
  };
  constexpr uint64_t kCount = sizeof kValues / sizeof kValues[0];
  return [seed](int32_t pin, uint64_t sample) {
    // Runs of one value as well as changes every sample, so both reach the module.
    const uint64_t run = (sample / 64) % 2 == 0 ? sample / 64 : sample;
    return kValues[mix(seed ^ mix(static_cast<uint64_t>(pin) << 48 ^ run)) % kCount];
  };
}

QNRenderOutcome QNProbeRender::run(const QNModuleLibrary &library, const QNRenderPlan &plan) {
  // The host state is set before the instance is constructed, so construction already runs under
  // it and watchFloatingPoint compares later calls against it.
  if (plan.fp_state) {
    plan.fp_state->restore();
  }
  QNProbeInstance probe(library);
  if (plan.fp_state) {
    probe.watchFloatingPoint(*plan.fp_state);
  }
  probe.readPinTable();
  if (plan.host_pins) {
    probe.setHostPinCount(*plan.host_pins);
  }
  probe.setSampleRate(plan.sample_rate);
  probe.setBlockSize(plan.block_size);
  if (plan.shared) {
    probe.shareBuffer(plan.shared->first, plan.shared->second);
  }
  if (plan.before_open) {
    plan.before_open(probe);
  }
  // Without an explicit profile, the inputs come from the pins' default texts.
  const QNInputProfile input = plan.input ? plan.input : defaultTexts(probe);
  QNRenderOutcome outcome;
  for (int32_t pin = 0; pin < probe.hostPinCount(); ++pin) {
    if (probe.isOutput(pin) && probe.isSampleStream(pin)) {
      outcome.output_pins.push_back(pin);
      outcome.output_names.push_back(probe.pinName(pin));
    }
  }
  outcome.outputs.resize(outcome.output_pins.size());
  probe.open();

  std::mt19937_64 random(plan.seed);
  int64_t done = 0;
  while (done < plan.samples) {
    // The last block is cut to the samples still wanted; with block size 1024 and 20000 samples,
    // the last one gets 544.
    int32_t count = static_cast<int32_t>(std::min<int64_t>(plan.block_size, plan.samples - done));
    if (plan.pattern != QNBlockPattern::Fixed) {
      // Both random patterns draw the block's length, from 1 up to that limit, from the same
      // generator that later draws the splits, so one seed fixes the whole layout.
      count = static_cast<int32_t>(1 + random() % static_cast<uint64_t>(count));
    }
    for (const int32_t pin : outcome.output_pins) {
      // The outputs are refilled with the marker before every block, so a sample left over from an
      // earlier block cannot pass as written.
      probe.buffer(pin).fillMarker();
    }
    for (int32_t pin = 0; pin < probe.hostPinCount(); ++pin) {
      if (probe.isInput(pin) && probe.isSampleStream(pin)) {
        QNGuardedBuffer &buffer = probe.buffer(pin);
        // The inputs are marked first, so samples beyond count hold the marker rather than the
        // previous block's values.
        buffer.fillMarker();
        for (int32_t i = 0; i < count; ++i) {
          // Inputs are keyed by the absolute sample done + i, so every block layout feeds the
          // module the same sequence.
          buffer[static_cast<size_t>(i)] = input(pin, static_cast<uint64_t>(done + i));
        }
      }
    }
    for (const auto &[position, length] : callsOf(count, plan.pattern, random)) {
      probe.process(position, length);
    }
    for (size_t output = 0; output < outcome.output_pins.size(); ++output) {
      const int32_t pin = outcome.output_pins[output];
      // An output on an input's buffer holds input values wherever the module did not write, so
      // its markers say nothing.
      const bool shared = plan.shared && plan.shared->first == pin;
      inspect(outcome, output, probe.pinName(pin), probe.buffer(pin).data(), count,
              static_cast<uint64_t>(done), !shared);
    }
    done += count;
    if (plan.between_blocks) {
      plan.between_blocks(probe);
    }
  }
  outcome.close_result = probe.close();
  outcome.findings = probe.findings();
  return outcome;
}

// Runs the render on a new thread that is joined before returning, so per-thread state in the
// module starts fresh. An exception inside is carried back and rethrown on the caller's thread.
QNRenderOutcome QNProbeRender::runInFreshThread(const QNModuleLibrary &library,
                                                const QNRenderPlan &plan) {
  QNRenderOutcome outcome;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      outcome = run(library, plan);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return outcome;
}

// Returns an empty string when the renders match, or else a message naming the first differing
// sample. Floats are compared as bit patterns, so two equal NaNs match while 0 and -0 differ.
std::string QNProbeRender::firstDifference(const QNRenderOutcome &expected,
                                           const QNRenderOutcome &actual) {
  if (expected.outputs.size() != actual.outputs.size()) {
    return "the renders have different outputs";
  }
  for (size_t output = 0; output < expected.outputs.size(); ++output) {
    const auto &a = expected.outputs[output];
    const auto &b = actual.outputs[output];
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
        return "pin '" + expected.output_names[output] + "' sample " + std::to_string(i) + ": " +
               bits(a[i]) + " vs " + bits(b[i]);
      }
    }
    // A length mismatch is reported only after the shared samples of that output matched, so a
    // value difference takes precedence in the message.
    if (a.size() != b.size()) {
      return "the renders have different lengths";
    }
  }
  return {};
}
