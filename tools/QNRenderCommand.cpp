#include "QNRenderCommand.h"

#include "QNBlockSizer.h"
#include "QNCsvWriter.h"
#include "QNHostError.h"
#include "QNLengthParser.h"
#include "QNModuleInstance.h"
#include "QNModuleLibrary.h"
#include "QNOutputFile.h"
#include "QNPinAssignment.h"
#include "QNPlot.h"
#include "QNProgressBar.h"
#include "QNRawWriter.h"
#include "QNRenderer.h"
#include "QNSignalSummary.h"
#include "QNToolError.h"
#include "QNWavWriter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

constexpr const char *kExample = R"(Example:
  driftel render build/release/module/libdriftel.so --seconds 20 --pin Freq=0.25 \
      --pin "Max=0:1,10:0.5" --wav out/driftel.wav --csv out/driftel.csv

Input values: a number (--pin Freq=0.25) or breakpoints TIME:VALUE,... joined by straight
lines (--pin "Max=0:1,10:0.5"); put "step:" first to hold each value until the next
(--pin "Max=step:0:1,10:0.5"). Times are seconds ("2.5", "2.5s") or samples ("110250smp").
Inputs not given are fed their default text's number times 0.1.)";

volatile std::sig_atomic_t g_interrupted = 0;

#if !defined(_WIN32)
// The module runs in this process. A module stuck in its process routine never lets the render
// reach the next block, so an interrupt while it runs also sets a deadline; and a module that
// crashes never returns at all. In both cases the signal handler removes the temporary files
// itself and ends the process with one line, as every other failure does.
constexpr unsigned kInterruptGraceSeconds = 2;
constexpr size_t kMaxTemporaries = 8;
constexpr size_t kMaxTemporaryPath = 4096;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
char g_temporaries[kMaxTemporaries][kMaxTemporaryPath];
volatile std::sig_atomic_t g_temporary_count = 0;
volatile std::sig_atomic_t g_rendering = 0;

void writeError(const char *text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

extern "C" void abandonRender(int signal_number) {
  for (std::sig_atomic_t i = 0; i < g_temporary_count; ++i) {
    unlink(g_temporaries[i]);
  }
  writeError("driftel render: error: ");
  switch (signal_number) {
  case SIGALRM:
    writeError("interrupted; the module did not return");
    break;
  case SIGSEGV:
    writeError("crashed (SIGSEGV)");
    break;
  case SIGBUS:
    writeError("crashed (SIGBUS)");
    break;
  case SIGFPE:
    writeError("crashed (SIGFPE)");
    break;
  case SIGILL:
    writeError("crashed (SIGILL)");
    break;
  default:
    writeError("aborted (SIGABRT)");
    break;
  }
  writeError(", no file written\n");
  _exit(1);
}
#endif

extern "C" void noteInterrupt(int) {
#if !defined(_WIN32)
  if (g_interrupted == 0 && g_rendering != 0) {
    alarm(kInterruptGraceSeconds);
  }
#endif
  g_interrupted = 1;
}

// From construction to destruction the output files exist only under their temporary names:
// Ctrl-C stops the render between blocks so they are removed on the way out, and a module that
// hangs or crashes has them removed by the signal handler.
class InterruptGuard {
public:
  explicit InterruptGuard(const std::vector<std::unique_ptr<QNOutputFile>> &files)
      : m_int(std::signal(SIGINT, noteInterrupt)), m_term(std::signal(SIGTERM, noteInterrupt)) {
#if !defined(_WIN32)
    std::sig_atomic_t count = 0;
    for (const auto &file : files) {
      const std::string path = file->temporary().string();
      if (static_cast<size_t>(count) < kMaxTemporaries && path.size() < kMaxTemporaryPath) {
        path.copy(g_temporaries[count], path.size());
        g_temporaries[count][path.size()] = '\0';
        ++count;
      }
    }
    g_temporary_count = count;
    m_alarm = std::signal(SIGALRM, abandonRender);
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
      m_crash[i] = std::signal(kCrashSignals[i], abandonRender);
    }
#else
    (void)files;
#endif
  }
  ~InterruptGuard() {
    endRendering();
    std::signal(SIGINT, m_int);
    std::signal(SIGTERM, m_term);
#if !defined(_WIN32)
    std::signal(SIGALRM, m_alarm);
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
      std::signal(kCrashSignals[i], m_crash[i]);
    }
    g_temporary_count = 0;
#endif
  }
  InterruptGuard(const InterruptGuard &) = delete;
  InterruptGuard &operator=(const InterruptGuard &) = delete;

  // While the module renders, an interrupt sets the deadline.
  static void beginRendering() {
#if !defined(_WIN32)
    g_rendering = 1;
#endif
  }
  static void endRendering() {
#if !defined(_WIN32)
    g_rendering = 0;
    alarm(0);
#endif
  }

private:
  void (*m_int)(int);
  void (*m_term)(int);
#if !defined(_WIN32)
  void (*m_alarm)(int) = nullptr;
  void (*m_crash[std::size(kCrashSignals)])(int) = {};
#endif
};

struct Settings {
  float rate = 44100.0f;
  int32_t block_size = 512;
  std::optional<uint64_t> seed;
  uint64_t samples = 0;
};

std::string formatNumber(double value, int digits = 6) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

std::string fileStem(const std::string &module_name) {
  std::string stem;
  for (const char c : module_name) {
    const auto u = static_cast<unsigned char>(c);
    stem += std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '-';
  }
  return stem.empty() ? "render" : stem;
}

std::string withList(const std::vector<std::string> &items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : (i + 1 == items.size() ? " and " : ", ")) + items[i];
  }
  return text;
}

// A close look at the first move (a ramp or a step) with the holds on either side.
QNPlotPanel detailPanel(const std::vector<std::vector<float>> &kept,
                        const std::vector<std::string> &labels, uint64_t start, uint64_t end,
                        double rate) {
  const uint64_t total = kept.front().size();
  const uint64_t margin = std::max<uint64_t>((end - start) / 2, 8);
  const uint64_t from = start > margin ? start - margin : 0;
  const uint64_t to = std::min(total, end + margin);
  QNPlotPanel panel;
  panel.title = "Detail: the first move after the start, " +
                formatNumber(static_cast<double>(start) / rate, 5) + " s to " +
                formatNumber(static_cast<double>(end) / rate, 5) + " s";
  for (size_t s = 0; s < kept.size(); ++s) {
    QNSignalSummary window(to - from);
    window.add(kept[s].data() + from, static_cast<int32_t>(to - from));
    std::vector<QNEnvelopePoint> points = window.envelope();
    for (QNEnvelopePoint &point : points) {
      point.sample += static_cast<double>(from);
    }
    panel.series.push_back({labels[s], std::move(points), s > 0});
  }
  return panel;
}

} // namespace

void QNRenderCommand::configure(CLI::App &command) {
  const CLI::Validator named = nonEmpty("empty name");
  command.footer(kExample);
  command.add_option("library", m_library, "Module library to load (.so, .dll)")->required();
  command.add_option("-r,--rate", m_rate, "Sample rate in Hz")->capture_default_str();
  command.add_option("-b,--block-size", m_block_size, "Samples per block")->capture_default_str();
  command.add_flag("--random-blocks", m_random_blocks,
                   "Draw each block's size from 1 to --block-size");
  command.add_option("--seed", m_seed, "Seed of --random-blocks")->capture_default_str();
  auto *seconds =
      command.add_option("-s,--seconds", m_seconds, "Length in seconds")->capture_default_str();
  auto *samples = command.add_option("-n,--samples", m_samples, "Length in samples");
  seconds->excludes(samples);
  command.add_option("-p,--pin", m_pins, "Input value, NAME=VALUE (repeatable)");
  command.add_option("--out-pin", m_out_pin, "Output pin to write (default: the first)")
      ->check(named);
  command.add_option("-o,--wav", m_wav, "WAV file, 32-bit float (default: out/<module>.wav)")
      ->check(named);
  command.add_option("--png", m_png, "Plot as PNG (default: the WAV's path with .png)")
      ->check(named);
  command.add_option("--svg", m_svg, "Also a plot as SVG")->check(named);
  command.add_flag("--no-plot", m_no_plot, "Write no PNG plot");
  command.add_option("--raw", m_raw, "Raw samples, float32 little-endian")->check(named);
  command.add_option("--csv", m_csv, "Samples as CSV: sample, seconds, value")->check(named);
  command.add_flag("-q,--quiet", m_quiet, "No summary, no progress bar");
}

int QNRenderCommand::run() {
  // The numbers first: they do not depend on the library.
  Settings settings;
  const double rate = QNLengthParser::number(m_rate, "sample rate");
  settings.rate = static_cast<float>(rate);
  if (!std::isfinite(rate) || !(rate > 0.0) || !std::isfinite(settings.rate) ||
      !(settings.rate > 0.0f)) {
    throw QNToolError("sample rate must be positive and finite, got '" + m_rate + "'");
  }
  // The WAV header holds the rate as a whole 32-bit number, and no file has a rate of 0 Hz.
  if (settings.rate > kMaxWavRate) {
    throw QNToolError("sample rate is too high for a WAV file (at most 1e9), got '" + m_rate + "'");
  }
  if (std::lround(settings.rate) < 1) {
    throw QNToolError("sample rate is too low for a WAV file (at least 0.5), got '" + m_rate + "'");
  }
  const double block = QNLengthParser::number(m_block_size, "block size");
  if (!(block >= 1.0) || block != std::floor(block) || block > QNModuleInstance::kMaxBlockSize) {
    throw QNToolError("block size must be a whole number from 1 to " +
                      std::to_string(QNModuleInstance::kMaxBlockSize) + ", got '" + m_block_size +
                      "'");
  }
  settings.block_size = static_cast<int32_t>(block);
  if (m_random_blocks) {
    settings.seed = QNLengthParser::count(m_seed, "seed");
  }
  if (!m_samples.empty()) {
    const double count = QNLengthParser::number(m_samples, "length");
    if (!(count >= 1.0) || count != std::floor(count)) {
      throw QNToolError("length must be a positive whole number of samples, got '" + m_samples +
                        "'");
    }
    settings.samples =
        count > static_cast<double>(kMaxSamples) ? kMaxSamples + 1 : static_cast<uint64_t>(count);
  } else {
    const double seconds = QNLengthParser::number(m_seconds, "length");
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
      throw QNToolError("length must be positive, got '" + m_seconds + "' seconds");
    }
    const double count = std::round(seconds * static_cast<double>(settings.rate));
    if (count < 1.0) {
      throw QNToolError("length must be at least one sample, got '" + m_seconds + "' seconds at " +
                        formatNumber(settings.rate) + " Hz");
    }
    settings.samples =
        count > static_cast<double>(kMaxSamples) ? kMaxSamples + 1 : static_cast<uint64_t>(count);
  }
  if (settings.samples > kMaxSamples) {
    throw QNToolError("length must be at most " + std::to_string(kMaxSamples) + " samples");
  }
  std::vector<QNPinAssignment> assignments;
  for (const std::string &argument : m_pins) {
    assignments.push_back(QNPinAssignment::parse(argument, settings.rate));
  }

  // The library, one instance and its pins.
  const QNModuleLibrary library(m_library);
  const QNModuleDescription description = library.requireModule(0);
  QNModuleInstance instance(library);
  instance.setSampleRate(settings.rate);
  instance.setBlockSize(settings.block_size);
  instance.readPinTable();
  for (const QNPinAssignment &assignment : assignments) {
    instance.setInput(assignment.pin, assignment.input);
  }
  int32_t out_pin = -1;
  if (!m_out_pin.empty()) {
    out_pin = instance.requirePin(m_out_pin);
    if (instance.pins()[static_cast<size_t>(out_pin)].direction != DIR_OUTPUT) {
      throw QNToolError("pin '" + m_out_pin + "' is not an output");
    }
  } else {
    for (const QNPinInfo &pin : instance.pins()) {
      if (pin.direction == DIR_OUTPUT && pin.datatype == DT_FSAMPLE) {
        out_pin = pin.index;
        break;
      }
    }
    if (out_pin < 0) {
      throw QNToolError("'" + m_library + "' has no sample output pin to render");
    }
  }
  const QNPinInfo &out = instance.pins()[static_cast<size_t>(out_pin)];

  // Output files, each under a temporary name until everything has succeeded.
  std::filesystem::path wav_path = m_wav;
  if (m_wav.empty()) {
    wav_path = std::filesystem::path("out") / (fileStem(description.name) + ".wav");
    std::error_code ignored;
    std::filesystem::create_directories(wav_path.parent_path(), ignored);
  }
  std::filesystem::path png_path = m_png;
  if (m_png.empty() && !m_no_plot) {
    png_path = std::filesystem::path(wav_path).replace_extension(".png");
  }
  std::vector<std::filesystem::path> targets{wav_path};
  for (const auto &path : {png_path, std::filesystem::path(m_svg), std::filesystem::path(m_raw),
                           std::filesystem::path(m_csv)}) {
    if (path.empty()) {
      continue;
    }
    for (const auto &earlier : targets) {
      // Two outputs on one file would share one temporary file.
      if (QNOutputFile::sameFile(earlier, path)) {
        throw QNToolError("two outputs would be written to '" + path.string() + "'");
      }
    }
    targets.push_back(path);
  }
  for (const auto &path : targets) {
    std::error_code error;
    if (std::filesystem::equivalent(path, m_library, error)) {
      throw QNToolError("an output would overwrite the library '" + m_library + "'");
    }
  }
  std::vector<std::unique_ptr<QNOutputFile>> files;
  const auto outputFile = [&](const std::filesystem::path &path) -> QNOutputFile * {
    if (path.empty()) {
      return nullptr;
    }
    files.push_back(std::make_unique<QNOutputFile>(path));
    return files.back().get();
  };
  QNOutputFile *wav_file = outputFile(wav_path);
  QNOutputFile *png_file = outputFile(png_path);
  QNOutputFile *svg_file = outputFile(m_svg);
  QNOutputFile *raw_file = outputFile(m_raw);
  QNOutputFile *csv_file = outputFile(m_csv);
  // From the moment the temporaries exist, a signal must not leave them behind.
  const InterruptGuard interrupts(files);
  if ((png_file != nullptr && !QNPlot::hasDevice(QNPlot::kPngDevice)) ||
      (svg_file != nullptr && !QNPlot::hasDevice(QNPlot::kSvgDevice))) {
    throw QNToolError("cannot plot: PLplot's cairo devices are missing "
                      "(install plplot-driver-cairo, or use --no-plot)");
  }

  const auto wav_rate = static_cast<int32_t>(std::lround(settings.rate));
  QNWavWriter wav(wav_file->temporary(), wav_rate);
  std::optional<QNRawWriter> raw;
  if (raw_file != nullptr) {
    raw.emplace(raw_file->temporary());
  }
  std::optional<QNCsvWriter> csv;
  if (csv_file != nullptr) {
    csv.emplace(csv_file->temporary(), static_cast<double>(settings.rate), out.name);
  }

  // Min and Max, when the module has inputs of these names, are drawn with the output.
  struct Bound {
    int32_t pin;
    QNSignalSummary summary;
  };
  std::vector<Bound> bounds;
  for (const char *name : {"Max", "Min"}) {
    const auto pin = instance.findPin(name);
    if (pin && instance.pins()[static_cast<size_t>(*pin)].direction == DIR_INPUT) {
      bounds.push_back({*pin, QNSignalSummary(settings.samples)});
    }
  }

  // Short renders keep every sample for a detail panel of the first move.
  const bool keep = settings.samples <= kDetailLimit;
  std::vector<std::vector<float>> kept(keep ? 1 + bounds.size() : 0);
  QNSignalSummary summary(settings.samples);
  QNBlockSizer sizer = settings.seed ? QNBlockSizer(settings.block_size, *settings.seed)
                                     : QNBlockSizer(settings.block_size);
  QNProgressBar progress(!m_quiet && QNProgressBar::stderrIsTerminal());
  InterruptGuard::beginRendering();
  instance.open();
  QNRenderer renderer(instance, settings.samples, std::move(sizer));
  while (g_interrupted == 0) {
    const auto rendered = renderer.next();
    if (!rendered) {
      break;
    }
    const float *samples = instance.buffer(out_pin).data();
    wav.write(samples, rendered->count);
    if (raw) {
      raw->write(samples, rendered->count);
    }
    if (csv) {
      csv->write(rendered->first, samples, rendered->count);
    }
    summary.add(samples, rendered->count);
    for (size_t b = 0; b < bounds.size(); ++b) {
      const float *values = instance.buffer(bounds[b].pin).data();
      bounds[b].summary.add(values, rendered->count);
      if (keep) {
        kept[b + 1].insert(kept[b + 1].end(), values, values + rendered->count);
      }
    }
    if (keep) {
      kept[0].insert(kept[0].end(), samples, samples + rendered->count);
    }
    progress.update(renderer.stats().samples, settings.samples);
  }
  const QNRenderStats stats = renderer.stats();
  InterruptGuard::endRendering();
  if (g_interrupted != 0) {
    throw QNToolError("interrupted; no file written");
  }
  progress.finish();
  wav.close();
  if (raw) {
    raw->close();
  }
  if (csv) {
    csv->close();
  }

  const double seconds = static_cast<double>(settings.samples) / settings.rate;
  if (png_file != nullptr || svg_file != nullptr) {
    std::vector<std::string> labels{out.name};
    std::vector<QNPlotSeries> series{{out.name, summary.envelope(), false}};
    for (const Bound &bound : bounds) {
      labels.push_back(instance.pins()[static_cast<size_t>(bound.pin)].name);
      series.push_back({labels.back(), bound.summary.envelope(), true});
    }
    std::vector<QNPlotPanel> panels{{description.name + ": " + out.name + " over " +
                                         formatNumber(seconds) + " s at " +
                                         formatNumber(settings.rate) + " Hz",
                                     series}};
    if (keep && summary.firstMoveStart() && summary.firstMoveEnd()) {
      panels.push_back(detailPanel(kept, labels, *summary.firstMoveStart(), *summary.firstMoveEnd(),
                                   settings.rate));
    }
    if (png_file != nullptr) {
      QNPlot::write(png_file->temporary(), QNPlot::kPngDevice, settings.rate, panels);
    }
    if (svg_file != nullptr) {
      QNPlot::write(svg_file->temporary(), QNPlot::kSvgDevice, settings.rate, panels);
    }
  }
  for (const auto &file : files) {
    file->commit();
  }

  if (!m_quiet) {
    std::vector<std::string> inputs;
    for (const QNPinInfo &pin : instance.pins()) {
      if (pin.direction != DIR_INPUT) {
        continue;
      }
      const QNPinInput &input = instance.input(pin.index);
      std::string text = pin.name + " ";
      if (input.isConstant()) {
        text += formatNumber(input.valueAt(0));
      } else {
        text += std::to_string(input.points().size()) +
                (input.interpolation() == QNInterpolation::Step ? " stepped" : " linear") +
                " breakpoints";
      }
      inputs.push_back(text);
    }
    std::vector<std::string> written;
    written.reserve(files.size());
    for (const auto &file : files) {
      written.push_back(file->target().string());
    }
    std::ostringstream paragraph;
    paragraph << "Rendered " << description.name << " (" << description.id << ") from " << m_library
              << " for " << formatNumber(seconds) << " s: " << settings.samples << " samples at "
              << formatNumber(settings.rate) << " Hz in "
              << (settings.seed ? "random blocks of 1 to " : "blocks of ") << settings.block_size
              << " samples (" << stats.blocks << " blocks)"
              << (inputs.empty() ? "" : ", with " + withList(inputs)) << ". " << out.name
              << " took " << summary.draws() << " new values (draws) and ranged from "
              << formatNumber(summary.minimum()) << " to " << formatNumber(summary.maximum())
              << ", mean " << formatNumber(summary.mean(), 4);
    if (summary.nonFinite() > 0) {
      paragraph << ", with " << summary.nonFinite() << " samples not finite";
    }
    paragraph << ". The module rendered " << formatNumber(stats.samplesPerSecond() / 1e6, 4)
              << " million samples per second (" << formatNumber(stats.process_seconds, 3)
              << " s in its process routine). Wrote " << withList(written) << ".";
    if (static_cast<float>(wav_rate) != settings.rate) {
      paragraph << " The WAV header holds whole rates, so it says " << wav_rate << " Hz.";
    }
    std::printf("%s\n", paragraph.str().c_str());
  }
  return 0;
}
