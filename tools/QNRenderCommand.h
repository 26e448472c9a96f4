// `render`: drives one instance of a module library for a length of time and writes its output
// as a WAV file (and optionally raw floats and CSV) with a plot and a summary.
#pragma once

#include "QNCommand.h"
#include "QNRenderSettings.h"

class QNRenderCommand final : public QNCommand {
public:
  const char *name() const override { return "render"; }
  const char *summary() const override {
    return "Render a module's output to a WAV file and a plot";
  }
  void configure(CLI::App &command) override;
  int run() override;

private:
  QNRenderOptions m_options;
};
