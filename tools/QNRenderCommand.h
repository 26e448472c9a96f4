// `render`: drives one instance of a module library for a length of time and writes its output
// as a WAV file (and optionally raw floats and CSV) with a plot and a summary.
#pragma once

#include "QNCommand.h"

#include <cstdint>
#include <string>
#include <vector>

class QNRenderCommand final : public QNCommand {
public:
  static constexpr uint64_t kMaxSamples = 500'000'000; // a 2 GB WAV file
  // Renders up to this length keep their samples for the plot's detail panel.
  static constexpr uint64_t kDetailLimit = 4'000'000;
  static constexpr float kMaxWavRate = 1e9f;

  const char *name() const override { return "render"; }
  const char *summary() const override {
    return "Render a module's output to a WAV file and a plot";
  }
  void configure(CLI::App &command) override;
  int run() override;

private:
  std::string m_library;
  std::string m_rate = "44100";
  std::string m_block_size = "512";
  bool m_random_blocks = false;
  std::string m_seed = "1";
  std::string m_seconds = "20";
  std::string m_samples;
  std::vector<std::string> m_pins;
  std::string m_out_pin;
  std::string m_wav;
  std::string m_png;
  std::string m_svg;
  std::string m_raw;
  std::string m_csv;
  bool m_no_plot = false;
  bool m_quiet = false;
};
