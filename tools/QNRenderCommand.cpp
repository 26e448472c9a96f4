/*
 * Implements the render command. configure binds every option to a string or flag in m_options;
 * run turns them into checked QNRenderSettings, then opens the probe source, resolves pins and
 * plans every output file before any sample is rendered. Chunks then flow in one loop to the WAV
 * writer, raw and CSV files, the reference comparison, the plot trace and the progress bar. After
 * the plots are drawn the output plan is committed, a summary is printed and a failed comparison
 * is thrown as an error. A QNSignalGuard spans the time from opening outputs to the end, and
 * interrupts are checked between chunks and before each image is written.
 */
#include "QNRenderCommand.h"

#include "QNBoundary.h"
#include "QNCsvWriter.h"
#include "QNInputFile.h"
#include "QNOutputPlan.h"
#include "QNPlot.h"
#include "QNProbeRenderSource.h"
#include "QNProgressBar.h"
#include "QNReferenceComparison.h"
#include "QNRenderReport.h"
#include "QNSignalGuard.h"
#include "QNToolError.h"
#include "QNWavWriter.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr const char *kExample = R"(Example:
  driftel render build/release/module/libdriftel.so --seconds 20 --pin Freq=0.25 \
      --pin "Max=0:1,10:0.5" --overlay Max --wav out/driftel.wav --csv out/driftel.csv

Input values: a number (--pin Freq=0.25) or breakpoints TIME:VALUE,... joined by straight
lines (--pin "Max=0:1,10:0.5"); put "step:" first to hold each value until the next
(--pin "Max=step:0:1,10:0.5"). Times are seconds ("2.5", "2.5s") or samples ("110250smp").
Inputs not given are fed their default text's number times 0.1.
A PATH of "-" is standard output; a device or a FIFO is written directly, any other file is
replaced only when the whole render succeeded.)";

// Each byte that isalnum rejects becomes '-', and letters are lowercased: "Drift EL" gives
// "drift-el". Only an empty module name yields the fallback "render".
std::string fileStem(const std::string &module_name) {
  std::string stem;
  for (const char c : module_name) {
    const auto u = static_cast<unsigned char>(c);
    stem += std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '-';
  }
  return stem.empty() ? "render" : stem;
}

// Which pins the render reads and feeds, resolved against the module's pin table.
struct PinPlan {
  // Null only while planPins runs; once it returns, the output is set, because planPins throws
  // otherwise.
  const QNSourcePin *output = nullptr;
  std::vector<const QNSourcePin *> overlays;
  QNRenderRequest request;
  std::vector<std::string> inputs; // for the summary
};

// Exact, case-sensitive match, first pin wins. The comma-joined list of every pin name is only
// complete, and only used, when no pin matches.
const QNSourcePin &requirePin(const QNProbeRenderSource &source, const std::string &name) {
  std::string names;
  for (const QNSourcePin &pin : source.pins()) {
    if (pin.name == name) {
      return pin;
    }
    names += (names.empty() ? "" : ", ") + pin.name;
  }
  throw QNUsageError("unknown pin '" + name + "' (pins: " + names + ")");
}

// Resolves the output first, either the pin named by --out-pin (any data type, but it must be an
// output) or the first output that carries DT_FSAMPLE. It then resolves overlays in the order
// given, then input assignments. Duplicate overlays and pins were already rejected by
// QNRenderSettings::parse.
PinPlan planPins(const QNRenderSettings &settings, const QNProbeRenderSource &source) {
  PinPlan plan;
  if (!settings.out_pin.empty()) {
    plan.output = &requirePin(source, settings.out_pin);
    if (plan.output->direction != DIR_OUTPUT) {
      throw QNUsageError("pin '" + settings.out_pin + "' is not an output");
    }
  } else {
    for (const QNSourcePin &pin : source.pins()) {
      if (pin.direction == DIR_OUTPUT && pin.datatype == DT_FSAMPLE) {
        plan.output = &pin;
        break;
      }
    }
    if (plan.output == nullptr) {
      throw QNToolError("'" + settings.library + "' has no sample output pin to render");
    }
  }
  // The output goes first in streamed, so chunk->pins.front() in run is always the rendered
  // output, and the trace labels line up with the streamed order.
  plan.request.streamed.push_back(plan.output->index);
  for (const std::string &name : settings.overlays) {
    const QNSourcePin &pin = requirePin(source, name);
    // An overlay may be an input or an output pin; only the rendered output itself is refused.
    if (pin.index == plan.output->index) {
      throw QNUsageError("--overlay " + name + " is the rendered output");
    }
    plan.overlays.push_back(&pin);
    plan.request.streamed.push_back(pin.index);
  }
  for (const QNPinAssignment &assignment : settings.assignments) {
    const QNSourcePin &pin = requirePin(source, assignment.pin);
    if (pin.direction != DIR_INPUT) {
      throw QNUsageError("pin '" + assignment.pin + "' is an output");
    }
    plan.request.inputs.emplace_back(pin.index, assignment.input);
  }
  // Builds one summary line per input pin: the given feed when assigned, else a constant of the
  // pin's default_feed. Since assignments are unique, the inner loop finds at most one match.
  for (const QNSourcePin &pin : source.pins()) {
    if (pin.direction != DIR_INPUT) {
      continue;
    }
    QNInputFeed input = QNInputFeed::constant(pin.default_feed);
    for (const auto &[index, given] : plan.request.inputs) {
      if (index == pin.index) {
        input = given;
      }
    }
    plan.inputs.push_back(describeInput(pin.name, input));
  }
  plan.request.rate = settings.rate;
  plan.request.block_size = settings.block_size;
  plan.request.seed = settings.seed;
  plan.request.samples = settings.samples;
  return plan;
}

// Which files the render writes. Each is checked now, before the module renders a sample.
struct OutputFiles {
  // The QNOutput pointers refer into plan; each is null when that file is not written, except wav,
  // which planOutputs always sets.
  QNOutputPlan plan;
  QNOutput *wav = nullptr;
  QNOutput *png = nullptr;
  QNOutput *svg = nullptr;
  QNOutput *raw = nullptr;
  QNOutput *csv = nullptr;
};

std::unique_ptr<OutputFiles> planOutputs(const QNRenderSettings &settings,
                                         const std::string &module) {
  // Made on the heap and returned by pointer, so plan keeps one address after the pointers into it
  // are taken.
  auto files = std::make_unique<OutputFiles>();
  files->plan.protect(settings.library, "the library");
  if (!settings.expect.empty()) {
    files->plan.protect(settings.expect, "the reference");
  }
  std::string wav = settings.wav;
  // With no --wav the path is out/<stem>.wav. The directory is created with an error_code, so a
  // failure here does not throw.
  if (wav.empty()) {
    const std::filesystem::path path = std::filesystem::path("out") / (fileStem(module) + ".wav");
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    wav = path.string();
  }
  const auto add = [&files](const std::string &path) {
    return path.empty() ? nullptr : &files->plan.add(path);
  };
  // wav is never empty at this point, so files->wav is never null; the check below dereferences
  // it.
  files->wav = add(wav);
  // The plot's default name comes from a WAV file's; a stream (standard output, a pipe, a
  // device such as /dev/null) lends none, so it gets a plot only where --png names one.
  std::string png = settings.png;
  // For example, out/driftel.wav without --png gives out/driftel.png; --no-plot turns the default
  // off.
  if (png.empty() && settings.plot && !files->wav->isStream()) {
    png = std::filesystem::path(wav).replace_extension(".png").string();
  }
  files->png = add(png);
  files->svg = add(settings.svg);
  files->raw = add(settings.raw);
  files->csv = add(settings.csv);
  // Checked before any sample is rendered, so a missing device costs no render time.
  if ((files->png != nullptr && !QNPlot::hasDevice(QNPlot::kPngDevice)) ||
      (files->svg != nullptr && !QNPlot::hasDevice(QNPlot::kSvgDevice))) {
    throw QNToolError("cannot plot: PLplot's cairo devices are missing "
                      "(install plplot-driver-cairo, or use --no-plot)");
  }
  return files;
}

} // namespace

// Every value option is kept as text and checked by QNRenderSettings::parse; the validators here
// only reject an empty value. CLI11 relations enforce the pairings: --seed needs --random-blocks,
// --tolerance needs --expect, --seconds excludes --samples, and --png excludes --no-plot.
void QNRenderCommand::configure(CLI::App &command) {
  const CLI::Validator named = nonEmpty("empty name");
  // An empty number (an unset shell variable) is an error, never the default.
  const CLI::Validator number = nonEmpty("empty number");
  QNRenderOptions &o = m_options;
  command.footer(kExample);
  command.add_option("library", o.library, "Module library to load (.so, .dll)")->required();
  command
      .add_option("-r,--rate", o.rate,
                  "Sample rate in Hz, 0.5 to 1e9; the WAV header holds it "
                  "rounded to a whole number (default 44100)")
      ->check(number)
      ->type_name("NUMBER");
  command
      .add_option("-b,--block-size", o.block_size, "Samples per block, 1 to 1048576 (default 512)")
      ->check(number)
      ->type_name("NUMBER");
  auto *random = command.add_flag("--random-blocks", o.random_blocks,
                                  "Draw each block's size from 1 to --block-size");
  command
      .add_option("--seed", o.seed,
                  "Seed of --random-blocks, 0 to 18446744073709551615 (default 1)")
      ->check(number)
      ->type_name("NUMBER")
      ->needs(random);
  auto *seconds = command
                      .add_option("-s,--seconds", o.seconds,
                                  "Length in seconds, up to 500000000 samples (default 20)")
                      ->check(number)
                      ->type_name("NUMBER");
  auto *samples =
      command.add_option("-n,--samples", o.samples, "Length in samples, 1 to 500000000")
          ->check(number)
          ->type_name("NUMBER");
  // With neither given, the default "20" in seconds applies, because parse reads seconds only when
  // samples is empty.
  seconds->excludes(samples);
  // One value per occurrence, so options may come before the library too.
  command.add_option("-p,--pin", o.pins, "Input value, NAME=VALUE (repeatable, once per pin)")
      ->allow_extra_args(false)
      ->type_name("NAME=VALUE");
  command.add_option("--out-pin", o.out_pin, "Output pin to write (default: the first)")
      ->check(named)
      ->type_name("PIN");
  command
      .add_option("--overlay", o.overlays, "Also draw this pin's signal in the plot (repeatable)")
      ->allow_extra_args(false)
      ->check(named)
      ->type_name("PIN");
  command.add_option("-o,--wav", o.wav, "WAV file, 32-bit float (default: out/<module>.wav)")
      ->check(named)
      ->type_name("PATH");
  auto *no_plot = command.add_flag("--no-plot", o.no_plot, "Write no PNG plot");
  command.add_option("--png", o.png, "Plot as PNG (default: the WAV's path with .png)")
      ->check(named)
      ->type_name("PATH")
      ->excludes(no_plot);
  command.add_option("--svg", o.svg, "Also a plot as SVG")->check(named)->type_name("PATH");
  command.add_option("--raw", o.raw, "Raw samples, float32 little-endian")
      ->check(named)
      ->type_name("PATH");
  command.add_option("--csv", o.csv, "Samples as CSV: sample, seconds, value")
      ->check(named)
      ->type_name("PATH");
  auto *expect = command
                     .add_option("--expect", o.expect,
                                 "Compare the output with this WAV file: exit 1 when it differs")
                     ->check(named)
                     ->type_name("PATH");
  command
      .add_option("--tolerance", o.tolerance,
                  "Differences allowed by --expect, in dB of full scale, -1000 to 100 "
                  "(default: none, bit for bit)")
      ->check(number)
      ->type_name("NUMBER")
      ->needs(expect);
  command.add_flag("-q,--quiet", o.quiet, "No summary, no progress bar");
}

int QNRenderCommand::run() {
  // Parsing runs before any file check or probe start, so a bad option fails before anything
  // loads.
  const QNRenderSettings settings = QNRenderSettings::parse(m_options);
  // Read whole before anything starts: a FIFO here would hold the run forever.
  QNInputFile::requireRegular(settings.library);
  if (!settings.expect.empty()) {
    QNInputFile::requireRegular(settings.expect);
  }
  // For example, a rate of 44100.4 keeps that rate for the render, but the header says 44100 Hz.
  if (settings.rateRounded()) {
    std::fprintf(stderr,
                 "driftel render: warning: the WAV header holds whole rates: it says %d Hz for "
                 "'%s'\n",
                 settings.wav_rate, m_options.rate.c_str());
  }
  // The module runs in a probe of its own target; a signal ends the wait for its next chunk.
  QNProbeRenderSource source(settings.library, [] { return QNSignalGuard::pending() != 0; });
  PinPlan pins = planPins(settings, source);
  // Pins come first, then outputs, because the default WAV name needs the module name from the
  // source.
  const std::unique_ptr<OutputFiles> files = planOutputs(settings, source.moduleName());
  std::optional<QNReferenceComparison> comparison;
  if (!settings.expect.empty()) {
    // The reference is set up before any output is opened, with the WAV rate and sample count it
    // is compared against.
    comparison.emplace(settings.expect, settings.wav_rate, settings.samples, settings.tolerance_db);
  }

  // From the moment a temporary exists until the commit, any signal ends the run cleanly.
  const QNSignalGuard guard("driftel render");
  files->plan.open();
  QNWavWriter wav(*files->wav, settings.wav_rate, settings.samples);
  std::optional<QNCsvWriter> csv;
  if (files->csv != nullptr) {
    // The CSV writer gets the rate so it can write a seconds column next to each sample index.
    csv.emplace(*files->csv, static_cast<double>(settings.rate), pins.output->name);
  }
  std::vector<std::string> labels{pins.output->name};
  for (const QNSourcePin *overlay : pins.overlays) {
    labels.push_back(overlay->name);
  }
  QNRenderTrace trace(labels, settings.samples);
  // The bar is shown only when not quiet and stderr is a terminal, so piped stderr gets no control
  // characters.
  QNProgressBar progress(!settings.quiet && QNProgressBar::stderrIsTerminal());

  source.start(pins.request);
  const QNRenderChunk *chunk = nullptr;
  // pending() is checked before each next(), so a signal stops the loop at the next chunk
  // boundary; a null chunk means every sample has come.
  while (QNSignalGuard::pending() == 0 && (chunk = source.next()) != nullptr) {
    const float *samples = chunk->pins.front().data();
    wav.write(samples, chunk->count);
    if (files->raw != nullptr) {
      // Raw output reuses the same samples through writeLittleEndianFloats, once per chunk.
      writeLittleEndianFloats(*files->raw, samples, chunk->count);
    }
    if (csv) {
      csv->write(chunk->first, samples, chunk->count);
    }
    if (comparison) {
      comparison->add(chunk->first, samples, chunk->count);
    }
    trace.add(chunk->pins, chunk->count);
    // The count passed is the samples done so far, for example first 441000 plus count 4410 gives
    // 445410 of the total.
    progress.update(chunk->first + chunk->count, settings.samples);
  }
  progress.finish();
  // The bar is cleared before the interrupt error is thrown, so the message starts on a clean
  // line.
  QNSignalGuard::throwIfInterrupted(files->plan.abandonNote());

  if (files->png != nullptr || files->svg != nullptr) {
    // The panels are built once and shared by both images; the comparison is passed only when
    // --expect was given.
    const std::vector<QNPlotPanel> panels = trace.panels(
        source.moduleName(), settings.rate, comparison ? &*comparison : nullptr, settings.expect);
    // Drawing takes a while; an interrupt meanwhile is noticed before each image is written.
    if (files->png != nullptr) {
      const std::string image = QNPlot::draw(QNPlot::kPngDevice, settings.rate, panels);
      QNSignalGuard::throwIfInterrupted(files->plan.abandonNote());
      files->png->write(image);
    }
    if (files->svg != nullptr) {
      const std::string image = QNPlot::draw(QNPlot::kSvgDevice, settings.rate, panels);
      QNSignalGuard::throwIfInterrupted(files->plan.abandonNote());
      files->svg->write(image);
    }
  }
  // commit happens only after every writer and image has succeeded.
  files->plan.commit();
  // A signal held back during the commit arrives now, or one comes while the summary is written:
  // the files are in place and new, so the run did not fail; it says what it did and ends by the
  // signal it was asked to end by.
  const auto endIfStopped = [] {
    if (QNSignalGuard::pending() != 0 && !QNSignalGuard::brokenPipe()) {
      std::fprintf(stderr, "driftel render: %s after every file was written\n",
                   QNSignalGuard::reason().c_str());
    }
    QNSignalGuard::endIfInterrupted();
  };
  endIfStopped();

  // Without --expect there is nothing to compare, so the run counts as matching.
  const bool matches = !comparison || comparison->matches();
  if (!settings.quiet) {
    QNRenderFacts facts;
    facts.module = source.moduleName();
    facts.id = source.moduleId();
    facts.library = settings.library;
    facts.samples = settings.samples;
    facts.rate = settings.rate;
    facts.block_size = settings.block_size;
    // The seed is set only with --random-blocks, so its presence tells the summary which block
    // mode ran.
    facts.random_blocks = settings.seed.has_value();
    facts.inputs = pins.inputs;
    facts.output = pins.output->name;
    facts.blocks = source.stats().blocks;
    facts.process_seconds = source.stats().process_seconds;
    for (const auto &output : files->plan.outputs()) {
      // The output plan names standard output "-", which the summary spells out.
      facts.written.push_back(output->name() == "-" ? "standard output" : output->name());
    }
    std::string text = renderSummary(facts, trace.output());
    // A matching verdict joins the summary; a differing one is not printed here but becomes the
    // thrown error below.
    if (comparison && matches) {
      text += comparison->verdict(pins.output->name, settings.rate) + "\n";
    }
    // Standard output may carry the samples; the summary then goes to stderr.
    std::FILE *stream = files->plan.writesStandardOutput() ? stderr : stdout;
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
    endIfStopped();
  }
  // The mismatch is thrown only after the files were committed and the summary printed, so the
  // rendered files and plot remain to inspect.
  if (!matches) {
    throw QNToolError(
        comparison->verdict(pins.output->name, settings.rate) +
        (files->png != nullptr || files->svg != nullptr ? " (the plot shows the difference)" : ""));
  }
  return 0;
}
