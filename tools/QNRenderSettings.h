// The render command's settings: the command line as typed (QNRenderOptions), checked and turned
// into plain values (QNRenderSettings) before anything is loaded or written.
#pragma once

#include "QNPinAssignment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QNRenderOptions {
  std::string library;
  std::string rate = "44100";
  std::string block_size = "512";
  bool random_blocks = false;
  std::string seed = "1";
  std::string seconds = "20";
  std::string samples;
  std::vector<std::string> pins;
  std::string out_pin;
  std::vector<std::string> overlays;
  std::string wav;
  std::string png;
  std::string svg;
  std::string raw;
  std::string csv;
  std::string expect;
  std::string tolerance;
  bool no_plot = false;
  bool quiet = false;
};

struct QNRenderSettings {
  static constexpr double kMinRate = 0.5; // rounds to 1 Hz in the WAV header
  static constexpr double kMaxRate = 1e9;
  static constexpr uint64_t kMaxSamples = 500'000'000; // a 2 GB WAV file
  static constexpr double kMinToleranceDb = -1000.0;
  static constexpr double kMaxToleranceDb = 100.0;

  std::string library;
  float rate = 44100.0f;
  int32_t wav_rate = 44100; // the rate rounded to a whole number, as the WAV header holds it
  int32_t block_size = 512;
  std::optional<uint64_t> seed;
  uint64_t samples = 0;
  std::vector<QNPinAssignment> assignments;
  std::string out_pin;
  std::vector<std::string> overlays;
  std::string wav; // empty: the default path
  std::string png; // empty: none
  std::string svg;
  std::string raw;
  std::string csv;
  std::string expect;
  std::optional<double> tolerance_db; // none: bit for bit
  bool plot = true;                   // a PNG, at --png or beside the WAV file
  bool quiet = false;

  // Throws QNUsageError with one line naming the option and its limits.
  static QNRenderSettings parse(const QNRenderOptions &options);
  // Whether the WAV header cannot hold the rate as given.
  bool rateRounded() const { return static_cast<double>(wav_rate) != static_cast<double>(rate); }
};
