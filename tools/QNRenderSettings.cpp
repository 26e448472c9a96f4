/*
 * Turns the render options' text into checked values: rate, block size, seed, length, pin
 * assignments, overlays and tolerance are checked in that order, and the first failure throws with
 * the offending text quoted. parse rethrows every settings error as QNUsageError, so each of them
 * reads as a command-line mistake.
 */
#include "QNRenderSettings.h"

#include "QNLengthParser.h"
#include "QNNumberText.h"
#include "QNProbeProtocol.h"
#include "QNToolError.h"

#include <cmath>

namespace {

// Any count above the limit becomes kMaxSamples + 1, so the one check after both length branches
// rejects it. The cast to uint64_t then never sees a huge value such as 1e30.
uint64_t lengthInSamples(double count) {
  return count > static_cast<double>(QNRenderSettings::kMaxSamples)
             ? QNRenderSettings::kMaxSamples + 1
             : static_cast<uint64_t>(count);
}

QNRenderSettings parseChecked(const QNRenderOptions &options) {
  QNRenderSettings settings;
  settings.library = options.library;
  const double rate = QNLengthParser::number(options.rate, "sample rate");
  settings.rate = static_cast<float>(rate);
  // Both forms are checked: a finite double such as 1e39 becomes infinite as a float, and a tiny
  // positive one becomes 0.
  if (!std::isfinite(rate) || !(rate > 0.0) || !std::isfinite(settings.rate) ||
      !(settings.rate > 0.0f)) {
    throw QNToolError("sample rate must be positive and finite, got '" + options.rate + "'");
  }
  // The WAV header holds the rate as a whole 32-bit number, and no file has a rate of 0 Hz.
  // Checked on the number as typed: 1000000001 would round to 1e9 in single precision.
  if (rate > QNRenderSettings::kMaxRate) {
    throw QNToolError("sample rate is too high for a WAV file (at most 1e9), got '" + options.rate +
                      "'");
  }
  if (rate < QNRenderSettings::kMinRate) {
    throw QNToolError("sample rate is too low for a WAV file (at least 0.5), got '" + options.rate +
                      "'");
  }
  // lround rounds halves away from zero, so the lowest allowed rate, 0.5, is written as 1 Hz and
  // 44100.4 as 44100.
  settings.wav_rate = static_cast<int32_t>(std::lround(settings.rate));

  const double block = QNLengthParser::number(options.block_size, "block size");
  // The negated comparison also rejects NaN; 512.5 fails the floor test.
  if (!(block >= 1.0) || block != std::floor(block) || block > QNProbeProtocol::kMaxBlockSize) {
    throw QNToolError("block size must be a whole number from 1 to " +
                      std::to_string(QNProbeProtocol::kMaxBlockSize) + ", got '" +
                      options.block_size + "'");
  }
  settings.block_size = static_cast<int32_t>(block);
  if (options.random_blocks) {
    // Without --random-blocks the seed stays empty, which the request reads as fixed-size blocks.
    settings.seed = QNLengthParser::count(options.seed, "seed");
  }

  if (!options.samples.empty()) {
    const double count = QNLengthParser::number(options.samples, "length");
    if (!(count >= 1.0) || count != std::floor(count)) {
      throw QNToolError("length must be a positive whole number of samples, got '" +
                        options.samples + "'");
    }
    settings.samples = lengthInSamples(count);
  } else {
    const double seconds = QNLengthParser::number(options.seconds, "length");
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
      throw QNToolError("length must be positive, got '" + options.seconds + "' seconds");
    }
    // For example, 20 s at 44100 Hz gives 882000 samples, while 0.00001 s gives 0.441, which
    // rounds to 0 and is refused.
    const double count = std::round(seconds * static_cast<double>(settings.rate));
    if (count < 1.0) {
      throw QNToolError("length must be at least one sample, got '" + options.seconds +
                        "' seconds at " + QNNumberText(settings.rate) + " Hz");
    }
    settings.samples = lengthInSamples(count);
  }
  if (settings.samples > QNRenderSettings::kMaxSamples) {
    throw QNToolError("length must be at most " + std::to_string(QNRenderSettings::kMaxSamples) +
                      " samples");
  }

  for (const std::string &argument : options.pins) {
    // The rate is passed so that breakpoint times given in seconds can be turned into samples.
    QNPinAssignment assignment = QNPinAssignment::parse(argument, settings.rate);
    for (const QNPinAssignment &earlier : settings.assignments) {
      if (earlier.pin == assignment.pin) {
        throw QNToolError("pin " + assignment.pin + " is given twice");
      }
    }
    settings.assignments.push_back(std::move(assignment));
  }
  settings.out_pin = options.out_pin;
  settings.overlays = options.overlays;
  for (size_t i = 0; i < settings.overlays.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (settings.overlays[i] == settings.overlays[j]) {
        throw QNToolError("--overlay " + settings.overlays[i] + " is given twice");
      }
    }
  }

  settings.wav = options.wav;
  settings.png = options.png;
  settings.svg = options.svg;
  settings.raw = options.raw;
  settings.csv = options.csv;
  settings.plot = !options.no_plot;
  settings.quiet = options.quiet;
  settings.expect = options.expect;
  if (!options.tolerance.empty()) {
    const double db = QNLengthParser::number(options.tolerance, "tolerance");
    // Written as a negated range test so that NaN is rejected too.
    if (!(db >= QNRenderSettings::kMinToleranceDb && db <= QNRenderSettings::kMaxToleranceDb)) {
      throw QNToolError("tolerance must be from -1000 to 100 dB, got '" + options.tolerance + "'");
    }
    settings.tolerance_db = db;
  }
  return settings;
}

} // namespace

QNRenderSettings QNRenderSettings::parse(const QNRenderOptions &options) {
  try {
    return parseChecked(options);
  } catch (const QNUsageError &) {
    throw;
  } catch (const QNToolError &error) {
    throw QNUsageError(error.what());
  }
}
