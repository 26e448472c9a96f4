/*
 * Runs the render command end to end through ScratchFolder::run, each case in a fresh folder, and
 * checks exit status, standard output, standard error and the exact set of files left. Written WAV
 * and raw files must hold the worked example bit for bit whatever the block partition. The summary
 * lines, the CSV and raw contents and the stepped Max input are checked against each other. Every
 * bad invocation must fail with a single prefixed line and leave no output. Further cases cover
 * exit codes, option order before the library, and comparison with a reference file.
 */
#include "TestFiles.h"
#include "ToolRun.h"
#include "WorkedExample.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace {

std::vector<float> readRawLittleEndian(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size() % 4, 0u);
  std::vector<float> samples;
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    const uint32_t word = uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                          uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24;
    samples.push_back(std::bit_cast<float>(word));
  }
  return samples;
}

// Opens the file with libsndfile and reads every frame as float. On an open failure it records a
// test failure and returns an empty vector, leaving *rate and *format unchanged, so callers must
// initialise them. Only mono is expected, so frames equal samples.
std::vector<float> readWav(const std::filesystem::path &path, int *rate, int *format) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.string().c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  *rate = info.samplerate;
  *format = info.format;
  EXPECT_EQ(info.channels, 1);
  std::vector<float> samples(static_cast<size_t>(info.frames));
  EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
  sf_close(file);
  return samples;
}

// The values listed for Min 0, Max 1, Freq 0.1, Rise 0.1 at 44100 Hz: the default texts.
void expectWorkedExample(const std::vector<float> &out) {
  // An ASSERT inside a helper returns only from the helper, so the calling test goes on. 140000
  // matches the --samples value used by the caller.
  ASSERT_EQ(out.size(), 140000u);
  WorkedExample::expectOutput(out);
}

// The same render is cut into blocks of 512, 1, 44100 and random sizes up to 777. Output must not
// depend on the partition. The seed is printed so that a failing random run can be repeated.
TEST(RenderCommand, WrittenFilesHoldTheWorkedExampleBitForBit) {
  constexpr uint64_t seed = 1234;
  std::cout << "random block sizes, seed " << seed << "\n";
  const std::vector<std::vector<std::string>> block_plans{
      {"--block-size", "512"},
      {"--block-size", "1"},
      {"--block-size", "44100"},
      {"--block-size", "777", "--random-blocks", "--seed", std::to_string(seed)},
  };
  for (const auto &plan : block_plans) {
    // plan[1] is the block size. Only the random plan has more than two entries, which gives
    // labels such as "777 random".
    SCOPED_TRACE(plan[1] + (plan.size() > 2 ? " random" : " fixed"));
    ScratchFolder folder;
    // --no-plot keeps any plot file out, so the folder must hold exactly the raw and WAV files.
    std::vector<std::string> arguments{"render",  DRIFTEL_LIBRARY, "--samples", "140000",   "--wav",
                                       "out.wav", "--raw",         "out.raw",   "--no-plot"};
    arguments.insert(arguments.end(), plan.begin(), plan.end());
    const ToolResult result = folder.run(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(folder.files(), (std::vector<std::string>{"out.raw", "out.wav"}));
    expectWorkedExample(readRawLittleEndian(folder.path() / "out.raw"));
    int rate = 0, format = 0;
    expectWorkedExample(readWav(folder.path() / "out.wav", &rate, &format));
    EXPECT_EQ(rate, 44100);
    // The WAV must be 32-bit float, so that it can hold the samples bit for bit.
    EXPECT_EQ(format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  }
}

TEST(RenderCommand, WritesEveryOutputAndASummary) {
  ScratchFolder folder;
  // Three seconds at 44100 Hz is 132300 samples. Max steps from 1 to 0.5 at 1.5 s, while Min and
  // Rise keep their defaults, as the summary line checked below shows.
  const ToolResult result =
      folder.run({"render", DRIFTEL_LIBRARY, "--seconds", "3", "--pin", "Freq=0.2", "--pin",
                  "Max=step:0:1,1.5:0.5", "--wav", "a.wav", "--png", "a.png", "--svg", "a.svg",
                  "--csv", "a.csv", "--raw", "a.raw"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(folder.files(),
            (std::vector<std::string>{"a.csv", "a.png", "a.raw", "a.svg", "a.wav"}));
  // A few short lines: what was rendered, the inputs, the output, the speed, the files.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 5) << result.out;
  for (const char *part :
       {"Rendered Driftel (KTW Driftel)", "132300 samples, 3 s at 44100 Hz",
        "Min 0, Max 2 stepped breakpoints, Freq 0.2 and Rise 0.1", "Out: 7 new values",
        "million samples per second", "Wrote a.wav, a.png, a.svg, a.raw and a.csv."}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
  }
  std::ifstream png(folder.path() / "a.png", std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  // A PNG file's signature carries the letters "PNG" in bytes 1 to 3, after a non-text first byte.
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
  // The CSV reads back to the same floats as the raw file.
  const std::vector<float> raw = readRawLittleEndian(folder.path() / "a.raw");
  std::ifstream csv(folder.path() / "a.csv");
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "sample,seconds,Out");
  size_t rows = 0;
  while (std::getline(csv, line)) {
    // The value after the last comma is the Out column. Comparing bit patterns proves that the CSV
    // text is precise enough to read back the exact float.
    const float value = std::stof(line.substr(line.rfind(',') + 1));
    ASSERT_EQ(bits(value), bits(raw[rows])) << line;
    ++rows;
  }
  // There is one CSV row per raw sample, so the CSV has neither extra nor missing rows.
  EXPECT_EQ(rows, raw.size());
  // Freq 0.2 draws every 22049 samples. Max falls to 0.5 at 1.5 s (sample 66150), so from the
  // draw at 88196, once its 441-sample ramp is done, no value exceeds 0.5; before, some did.
  EXPECT_GT(*std::max_element(raw.begin(), raw.begin() + 88196), 0.5f);
  // The range starts after the ramp of the draw at 88196, so the ramp's own values do not count.
  // The first range ends just before that draw.
  EXPECT_LE(*std::max_element(raw.begin() + 88196 + 441, raw.end()), 0.5f);
}

TEST(RenderCommand, QuietPrintsNothing) {
  ScratchFolder folder;
  const ToolResult result =
      folder.run({"render", DRIFTEL_LIBRARY, "-n", "1000", "-o", "q.wav", "--no-plot", "-q"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"q.wav"}));
}

TEST(RenderCommand, HelpShowsUsageWithAnExample) {
  ScratchFolder folder;
  const ToolResult result = folder.run({"render", "--help"});
  EXPECT_EQ(result.status, 0);
  for (const char *part : {"render", "library", "--rate", "--block-size", "--random-blocks",
                           "--seconds", "--samples", "--pin", "--wav", "--png", "--svg", "--raw",
                           "--csv", "--quiet", "Example:", "--pin Freq=0.25"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part;
  }
  // The top-level help, with no command, must also mention the render command.
  const ToolResult top = folder.run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("render"), std::string::npos);
}

struct BadInvocation {
  std::vector<std::string> arguments;
  // Matched as a substring, so one case can check only the start of a longer message.
  std::string message; // the expected error line, after "driftel render: error: "
};

TEST(RenderCommand, BadInvocationsFailWithOneLineAndLeaveNoFile) {
  const std::string lib = DRIFTEL_LIBRARY;
  // The message lists the module's pins, outputs included, so the user can see what was meant.
  const std::string unknown_pin = "unknown pin 'Speed' (pins: Min, Max, Freq, Rise, Out)";
  const std::vector<BadInvocation> cases{
      {{"/nonexistent/libnothing.so"}, "no library at '/nonexistent/libnothing.so'"},
      {{"blocker"}, "'blocker' is not a module library"},
      {{NO_EXPORTS_LIBRARY}, "does not export getModuleProperties: not a module library"},
      {{lib, "--pin", "Speed=1"}, unknown_pin},
      {{lib, "--pin", "Freq=fast"}, "the value of pin Freq must be a number, got 'fast'"},
      {{lib, "--pin", "Freq=0.1x"}, "the value of pin Freq must be a number, got '0.1x'"},
      {{lib, "--pin", "Max=0:1,later:2"}, "the breakpoint time of pin Max must be a number"},
      {{lib, "--pin", "Max=2:1,1:2"}, "pin Max: breakpoints: times must not decrease"},
      {{lib, "--pin", "Freq"}, "--pin expects NAME=VALUE, got 'Freq'"},
      {{lib, "--pin", "Out=1"}, "pin 'Out' is an output"},
      {{lib, "--rate", "0"}, "sample rate must be positive and finite, got '0'"},
      {{lib, "--rate", "-44100"}, "sample rate must be positive and finite, got '-44100'"},
      {{lib, "--rate", "nan"}, "sample rate must be positive and finite, got 'nan'"},
      {{lib, "--rate", "inf"}, "sample rate must be positive and finite, got 'inf'"},
      {{lib, "--rate", "1e39"}, "sample rate must be positive and finite, got '1e39'"},
      {{lib, "--rate", "fast"}, "sample rate must be a number, got 'fast'"},
      {{lib, "--rate", "2e9"}, "sample rate is too high for a WAV file (at most 1e9), got '2e9'"},
      {{lib, "--rate", "0.4"}, "sample rate is too low for a WAV file (at least 0.5), got '0.4'"},
      {{lib, "--rate", "1e400"}, "sample rate is out of range: '1e400'"},
      {{lib, "--pin", "Max=1e400"}, "the value of pin Max is out of range: '1e400'"},
      {{lib, "--block-size", "0"}, "block size must be a whole number from 1 to 1048576, got '0'"},
      {{lib, "--block-size", "-64"}, "block size must be a whole number from 1 to 1048576"},
      {{lib, "--block-size", "2.5"}, "block size must be a whole number from 1 to 1048576"},
      {{lib, "--block-size", "many"}, "block size must be a number, got 'many'"},
      {{lib, "--seconds", "0"}, "length must be positive, got '0' seconds"},
      {{lib, "--seconds", "-3"}, "length must be positive, got '-3' seconds"},
      {{lib, "--seconds", "1e-9"}, "length must be at least one sample"},
      {{lib, "--samples", "0"}, "length must be a positive whole number of samples, got '0'"},
      {{lib, "--samples", "-10"}, "length must be a positive whole number of samples"},
      {{lib, "--samples", "1e12"}, "length must be at most 500000000 samples"},
      {{lib, "--random-blocks", "--seed", "x"}, "seed must be a whole number, got 'x'"},
      {{lib, "-o", "blocker/out.wav"}, "cannot write 'blocker/out.wav': Not a directory"},
      {{lib, "--png", "blocker/out.png"}, "cannot write 'blocker/out.png': Not a directory"},
      {{lib, "--csv", "missing/out.csv"},
       "cannot write 'missing/out.csv': No such file or directory"},
      {{lib, "--raw", "blocker/out.raw"}, "cannot write 'blocker/out.raw': Not a directory"},
      {{lib, "-o", "."}, "cannot write '.': it is a directory"},
      {{lib, "--png", "same.wav"}, "two outputs would be written to 'same.wav'"},
      {{lib, "--csv", "./same.wav"}, "two outputs would be written to './same.wav'"},
      {{lib, "-o", ""}, "--wav: empty name"},
      {{lib, "--csv", ""}, "--csv: empty name"},
      {{lib, "--out-pin", ""}, "--out-pin: empty name"},
      // The probe's last words say where, in the module's own library.
      {{CRASHING_LIBRARY},
       "the module crashed with SIGSEGV (writing 0x0000000000000000 at "
       "libqn_faulty_crash_in_process.so+0x"},
      {{lib, "--seconds", "1", "--samples", "10"}, "--seconds excludes --samples"},
      {{}, "library is required"},
  };
  for (const BadInvocation &bad : cases) {
    std::string label;
    for (const std::string &argument : bad.arguments) {
      label += argument + " ";
    }
    SCOPED_TRACE(label);
    ScratchFolder folder;
    // A plain file, in the way of anything written below it.
    std::ofstream(folder.path() / "blocker") << "not a directory\n";
    std::vector<std::string> arguments{"render"};
    arguments.insert(arguments.end(), bad.arguments.begin(), bad.arguments.end());
    // Every output goes into the folder unless the case names its own.
    const bool names_wav = std::find(arguments.begin(), arguments.end(), "-o") != arguments.end();
    if (!names_wav) {
      // Only "-o" is looked for. The added same.wav is the name that --png same.wav and --csv
      // ./same.wav collide with, which shows that the collision check resolves "./".
      arguments.insert(arguments.end(), {"-o", "same.wav"});
    }
    const ToolResult result = folder.run(arguments);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    // Exactly one newline means the error is a single line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // rfind with position 0 only matches at the start, so this checks the message prefix.
    EXPECT_EQ(result.err.rfind("driftel render: error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(bad.message), std::string::npos) << result.err;
    // However the case fails, including a crash inside the module, nothing but the blocker may
    // remain.
    EXPECT_EQ(folder.files(), (std::vector<std::string>{"blocker"}));
  }
}

struct CommandLineCase {
  std::vector<std::string> arguments;
  int status;
  std::string text; // expected in stdout or stderr
};

// The command line: malformed ones exit 2 with one line, numbers are read strictly and within
// their limits, and the help shows the limits.
TEST(RenderCommand, CommandLineRowsExitAsDocumented) {
  const std::string lib = DRIFTEL_LIBRARY;
  // Malformed command lines exit with 2. A fractional rate is only a warning: 44100.5 is written
  // as 44101 in the header. validate reports a bad seed with exit 3, and reads "010" as decimal
  // 10, not octal. A leading space before "-1" is refused by both commands.
  const std::vector<CommandLineCase> cases{
      {{"render", lib, "--rate", "fast"}, 2, "sample rate must be a number, got 'fast'"},
      {{"render", lib, "--block-size", "many"}, 2, "block size must be a number, got 'many'"},
      {{"render", lib, "--rate", "1000000001"},
       2,
       "sample rate is too high for a WAV file (at most 1e9), got '1000000001'"},
      {{"render", lib, "--samples", "0"}, 2, "length must be a positive whole number of samples"},
      {{"render", lib, "--seed", "3"}, 2, "--seed requires --random-blocks"},
      {{"render", lib, "--random-blocks", "--seed", " -1"}, 2, "seed must be a whole number"},
      {{"render", lib, "--pin", "Freq=1", "--pin", "Freq=2"}, 2, "pin Freq is given twice"},
      {{"render", lib, "--png", "a.png", "--no-plot"}, 2, "--no-plot excludes --png"},
      {{"render", lib, "--tolerance", "-100"}, 2, "--tolerance requires --expect"},
      {{"render", lib, "--expect", "ref.wav", "--tolerance", "loud"},
       2,
       "tolerance must be a number, got 'loud'"},
      // An empty number (an unset shell variable) is an error, never the default.
      {{"render", lib, "--expect", "ref.wav", "--tolerance", ""}, 2, "--tolerance: empty number"},
      {{"render", lib, "--rate", ""}, 2, "--rate: empty number"},
      {{"render", lib, "--block-size", ""}, 2, "--block-size: empty number"},
      {{"render", lib, "--seconds", ""}, 2, "--seconds: empty number"},
      {{"render", lib, "--samples", ""}, 2, "--samples: empty number"},
      {{"render", lib, "--random-blocks", "--seed", ""}, 2, "--seed: empty number"},
      // A slip of the hand is answered with what was meant.
      {{"render", lib, "--secnds", "3"}, 2, "(did you mean --seconds?)"},
      {{"render", lib, "--overlya", "Max"}, 2, "(did you mean --overlay?)"},
      {{"render", lib, "--no-plto"}, 2, "(did you mean --no-plot?)"},
      {{"rendr", lib}, 2, "driftel: error: unknown command 'rendr' (did you mean 'render'?)"},
      {{"valdate", lib}, 2, "driftel: error: unknown command 'valdate' (did you mean 'validate'?)"},
      {{"render", lib, "--pin", "Speed=1"}, 2, "unknown pin 'Speed'"},
      {{"render", lib, "--overlay", "Speed"}, 2, "unknown pin 'Speed'"},
      {{"render", lib, "--rate", "44100.5", "-n", "10", "--no-plot", "-q", "-o", "f.wav"},
       0,
       "driftel render: warning: the WAV header holds whole rates: it says 44101 Hz for "
       "'44100.5'"},
      {{"--version"}, 0, "driftel 1.0.1"},
      {{"render", "--help"}, 0, "--rate NUMBER"},
      {{"render", "--help"}, 0, "0.5 to 1e9"},
      {{"render", "--help"}, 0, "1 to 1048576"},
      {{"render", "--help"}, 0, "--expect PATH"},
      // validate reads its seed with the same strict parser.
      {{"validate", lib, "--seed", " -1", "--include", "library.exports"},
       3,
       "--seed must be a non-negative integer, got ' -1'"},
      {{"validate", lib, "--seed", "010", "--include", "library.exports"}, 0, "seed 10\n"},
  };
  for (const CommandLineCase &one : cases) {
    std::string label;
    for (const std::string &argument : one.arguments) {
      label += argument + " ";
    }
    SCOPED_TRACE(label);
    ScratchFolder folder;
    const ToolResult result = folder.run(one.arguments);
    EXPECT_EQ(result.status, one.status) << result.err;
    EXPECT_NE((result.out + result.err).find(one.text), std::string::npos)
        << result.out << result.err;
    // Only failures are held to one line, since successful runs such as --help print many.
    if (one.status != 0) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
  }
}

// Options may come before the library, as in `render --pin Freq=0.25 LIB`: each takes one value.
TEST(RenderCommand, OptionsBeforeTheLibraryWork) {
  const ScratchFolder folder;
  const std::string lib = DRIFTEL_LIBRARY;
  // The "after" and "before" runs differ only in where the library stands, so their raw files must
  // be equal byte for byte. "other" drops the pin and overlay, to show that the pin had an effect.
  const ToolResult after = folder.run({"render", lib, "--pin", "Freq=0.25", "--overlay", "Max",
                                       "-n", "2000", "-q", "--no-plot", "--raw", "after.raw"});
  ASSERT_EQ(after.status, 0) << after.err;
  const ToolResult before = folder.run({"render", "--pin", "Freq=0.25", "--overlay", "Max", "-n",
                                        "2000", "-q", "--no-plot", "--raw", "before.raw", lib});
  ASSERT_EQ(before.status, 0) << before.err;
  const ToolResult other =
      folder.run({"render", "-n", "2000", "-q", "--no-plot", "--raw", "other.raw", lib});
  ASSERT_EQ(other.status, 0) << other.err;
  const auto read = [&folder](const char *name) {
    std::ifstream file(folder.path() / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read("before.raw"), read("after.raw"));
  // 2000 samples of 4 bytes each make 8000 bytes.
  EXPECT_EQ(read("before.raw").size(), 8000u);
  // The pin was fed: the default Freq renders otherwise.
  EXPECT_NE(read("before.raw"), read("other.raw"));
}

// A golden file: render, change an input, render again against the first render.
TEST(RenderCommand, ExpectComparesWithAReferenceBitForBitOrWithinATolerance) {
  ScratchFolder folder;
  const std::string lib = DRIFTEL_LIBRARY;
  // The first render, with defaults, becomes the reference for every later run in this test.
  ASSERT_EQ(folder.run({"render", lib, "-n", "50000", "-o", "ref.wav", "--no-plot", "-q"}).status,
            0);
  const ToolResult same = folder.run(
      {"render", lib, "-n", "50000", "-o", "new.wav", "--no-plot", "--expect", "ref.wav"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("Out matches 'ref.wav' bit for bit."), std::string::npos) << same.out;

  const ToolResult changed = folder.run(
      {"render", lib, "-n", "50000", "--pin", "Max=0.5", "-o", "new.wav", "--expect", "ref.wav"});
  EXPECT_EQ(changed.status, 1);
  // The hex values are the IEEE single bit patterns of 0.25 and 0.5, printed so that a difference
  // smaller than the decimal text shows can still be seen.
  EXPECT_NE(changed.err.find("driftel render: error: Out differs from 'ref.wav': first at sample 0 "
                             "(0 s), 0.25 (0x3E800000) against 0.5 (0x3F000000); largest "
                             "difference "),
            std::string::npos)
      << changed.err;
  EXPECT_NE(changed.err.find("largest difference "), std::string::npos) << changed.err;
  EXPECT_NE(changed.err.find("(the plot shows the difference)"), std::string::npos);
  // This run had no --no-plot and no --png, and the plot is still found as new.png beside new.wav.
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "new.png"));

  // Within 0 dB: every difference of at most 1.0 passes.
  const ToolResult tolerant =
      folder.run({"render", lib, "-n", "50000", "--pin", "Max=0.5", "-o", "new.wav", "--no-plot",
                  "--expect", "ref.wav", "--tolerance", "0"});
  EXPECT_EQ(tolerant.status, 0) << tolerant.err;
  EXPECT_NE(tolerant.out.find("Out matches 'ref.wav' within 0 dB (largest difference -"),
            std::string::npos)
      << tolerant.out;

  const ToolResult shorter = folder.run(
      {"render", lib, "-n", "40000", "-o", "new.wav", "--no-plot", "--expect", "ref.wav"});
  EXPECT_EQ(shorter.status, 1);
  // The verdict gives both lengths, 50000 against 40000, instead of comparing the shared part.
  EXPECT_NE(shorter.err.find("the reference has 50000 samples, this render 40000"),
            std::string::npos)
      << shorter.err;

  const ToolResult overwrite = folder.run(
      {"render", lib, "-n", "50000", "-o", "ref.wav", "--no-plot", "--expect", "ref.wav"});
  EXPECT_EQ(overwrite.status, 1);
  // Writing to the file named by --expect is refused, so the reference is never replaced by the
  // render being judged.
  EXPECT_NE(overwrite.err.find("an output would overwrite the reference 'ref.wav'"),
            std::string::npos)
      << overwrite.err;
}

} // namespace
