// Where a render's files go: streams and devices written directly, links written through, and
// a run that fails at its last step leaving every existing file as it was.
#include "TestFiles.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <tuple>

namespace {

// Frames of a WAV file as libsndfile reads it; -1 when it cannot.
sf_count_t wavFrames(const std::filesystem::path &path) {
  // sf_open in read mode fills info from the file's header, and libsndfile wants the format field
  // zero for any read that is not raw, hence the zeroed struct.
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return -1;
  }
  // info still holds the frame count after the close. Returning -1 for an unreadable file keeps it
  // apart from a readable file with zero frames.
  sf_close(file);
  return info.frames;
}

// lstat, not stat, so a symlink at the path does not count as a device. The tests use this to show
// that /dev/null and /dev/full are still devices after a run has written to them.
bool isCharacterDevice(const char *path) {
  struct stat info {};
  return lstat(path, &info) == 0 && S_ISCHR(info.st_mode);
}

// Runs a shell command line in the folder; returns its exit status.
int shell(const ScratchFolder &folder, const std::string &command) {
  // cd runs first, so relative names in the command, such as piped.wav or err.txt, land in the
  // scratch folder. The quotes keep a folder path with spaces in one word.
  const std::string line = "cd '" + folder.path().string() + "' && " + command;
  const int raw = std::system(line.c_str());
  // std::system returns a wait status. A command ended by a signal maps to -1, so callers
  // expecting 0 or 1 see it as neither.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// One kind of target. prepare may be null and sets up the folder before the run. arguments are
// appended to the fixed prefix. status is the expected exit status, and verify checks the result
// and the folder afterwards.
struct FileCase {
  std::string name;
  std::function<void(const ScratchFolder &)> prepare;
  std::vector<std::string> arguments; // after "render LIBRARY -n 1000 --no-plot -q"
  int status;
  std::function<void(const ScratchFolder &, const ToolResult &)> verify;
};

TEST(RenderFiles, EachKindOfTargetIsWrittenTheWayItNeeds) {
  // The reference is rendered once, in its own folder, with the same sample count and a plain file
  // target, so every case can compare bytes against it.
  const std::string reference = [] {
    const ScratchFolder folder;
    const ToolResult made = folder.run(
        {"render", DRIFTEL_LIBRARY, "-n", "1000", "--no-plot", "-q", "-o", "reference.wav"});
    EXPECT_EQ(made.status, 0) << made.err;
    return fileBytes(folder.path() / "reference.wav");
  }();
  // An empty reference would let a case that compares against it pass on empty output.
  ASSERT_FALSE(reference.empty());
  const std::vector<FileCase> cases{
      {"the WAV file to /dev/null, which stays a device",
       nullptr,
       {"--wav", "/dev/null"},
       0,
       [](const ScratchFolder &folder, const ToolResult &) {
         EXPECT_TRUE(isCharacterDevice("/dev/null"));
         // Nothing lands in the scratch folder: writing to the device made no file beside the run.
         EXPECT_EQ(folder.files(), std::vector<std::string>{});
       }},
      {"raw samples to /dev/null beside a WAV file",
       nullptr,
       {"--wav", "a.wav", "--raw", "/dev/null"},
       0,
       [&reference](const ScratchFolder &folder, const ToolResult &) {
         EXPECT_TRUE(isCharacterDevice("/dev/null"));
         EXPECT_EQ(folder.files(), std::vector<std::string>{"a.wav"});
         // Sending the raw samples to a device leaves the WAV file beside it identical to the
         // plain render.
         EXPECT_EQ(fileBytes(folder.path() / "a.wav"), reference);
       }},
      {"the WAV file to standard output, byte for byte the file's",
       nullptr,
       {"--wav", "-"},
       0,
       [&reference](const ScratchFolder &, const ToolResult &result) {
         // With "-", the WAV arrives in result.out and must match the file target byte for byte,
         // header included.
         EXPECT_EQ(result.out, reference);
       }},
      {"/dev/stdout, written like '-'",
       nullptr,
       {"--wav", "/dev/stdout"},
       0,
       [&reference](const ScratchFolder &folder, const ToolResult &result) {
         EXPECT_EQ(result.out, reference);
         EXPECT_EQ(folder.files(), std::vector<std::string>{});
       }},
      {"/dev/fd/1, written like '-'",
       nullptr,
       {"--wav", "/dev/fd/1"},
       0,
       [&reference](const ScratchFolder &, const ToolResult &result) {
         EXPECT_EQ(result.out, reference);
       }},
      {"a read-only file, refused and left as it was",
       [](const ScratchFolder &folder) {
         std::ofstream(folder.path() / "a.wav") << "old";
         std::filesystem::permissions(folder.path() / "a.wav",
                                      std::filesystem::perms::owner_read |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::others_read);
       },
       {"--wav", "a.wav"},
       1,
       [](const ScratchFolder &folder, const ToolResult &result) {
         // The folder itself stays writable, yet the tool refuses the read-only file by name and
         // leaves its contents and the listing untouched.
         EXPECT_EQ(result.err, "driftel render: error: cannot write 'a.wav': it is read-only\n");
         EXPECT_EQ(fileBytes(folder.path() / "a.wav"), "old");
         EXPECT_EQ(folder.files(), std::vector<std::string>{"a.wav"});
       }},
      {"a name as long as the system allows, its temporary's shortened to fit",
       [](const ScratchFolder &folder) {
         // NAME_MAX - 4 characters plus ".wav" is exactly NAME_MAX, for example 251 + 4 = 255. Any
         // name longer than this one cannot exist, so the tool has to shorten its temporary's name
         // to write it.
         std::ofstream(folder.path() / (std::string(NAME_MAX - 4, 'n') + ".wav")) << "old";
       },
       {"--wav", std::string(NAME_MAX - 4, 'n') + ".wav", "--raw",
        std::string(NAME_MAX - 4, 'r') + ".raw"},
       0,
       [&reference](const ScratchFolder &folder, const ToolResult &) {
         const std::string wav = std::string(NAME_MAX - 4, 'n') + ".wav";
         const std::string raw = std::string(NAME_MAX - 4, 'r') + ".raw";
         EXPECT_EQ(fileBytes(folder.path() / wav), reference);
         // The raw file, written from the same render, is 80 bytes shorter than the WAV reference.
         EXPECT_EQ(std::filesystem::file_size(folder.path() / raw), reference.size() - 80);
         // Only the two outputs remain, under their full names, and no shortened temporary is left
         // behind.
         EXPECT_EQ(folder.files(), (std::vector<std::string>{wav, raw}));
       }},
      {"a link, written through to its file and left a link",
       [](const ScratchFolder &folder) {
         std::ofstream(folder.path() / "real.wav") << "old";
         // The link's target is relative, so it resolves inside the scratch folder.
         std::filesystem::create_symlink("real.wav", folder.path() / "link.wav");
       },
       {"--wav", "link.wav"},
       0,
       [&reference](const ScratchFolder &folder, const ToolResult &) {
         // After the run the link is still a link and real.wav holds the render. The tool wrote to
         // the link's target instead of replacing the link.
         EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "link.wav"));
         EXPECT_EQ(fileBytes(folder.path() / "real.wav"), reference);
       }},
      {"a dangling link, whose file is made",
       [](const ScratchFolder &folder) {
         // The link points at a file that does not exist yet.
         std::filesystem::create_symlink("made.wav", folder.path() / "link.wav");
       },
       {"--wav", "link.wav"},
       0,
       [&reference](const ScratchFolder &folder, const ToolResult &) {
         EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "link.wav"));
         // made.wav is created through the dangling link, and the link stays in place.
         EXPECT_EQ(fileBytes(folder.path() / "made.wav"), reference);
       }},
      {"an existing file keeps its permissions",
       [](const ScratchFolder &folder) {
         std::ofstream(folder.path() / "a.wav") << "old";
         // Mode 0600 is set before the run, so that it differs from the mode a newly made file
         // would usually get.
         std::filesystem::permissions(folder.path() / "a.wav",
                                      std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
       },
       {"--wav", "a.wav"},
       0,
       [&reference](const ScratchFolder &folder, const ToolResult &) {
         // The contents change to the render, but the mode is still owner read and write only.
         EXPECT_EQ(std::filesystem::status(folder.path() / "a.wav").permissions(),
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         EXPECT_EQ(fileBytes(folder.path() / "a.wav"), reference);
       }},
      {"a full device fails the run, however small the write",
       [](const ScratchFolder &folder) { std::ofstream(folder.path() / "a.wav") << "old"; },
       {"--wav", "a.wav", "--csv", "/dev/full"},
       1,
       [](const ScratchFolder &folder, const ToolResult &result) {
         // /dev/full accepts the open but fails every write with ENOSPC, so even a short CSV
         // fails.
         EXPECT_TRUE(isCharacterDevice("/dev/full"));
         EXPECT_NE(result.err.find("cannot write '/dev/full': No space left on device"),
                   std::string::npos)
             << result.err;
         // The CSV's failure leaves a.wav with its old contents: the run's outputs land together
         // or not at all.
         EXPECT_EQ(fileBytes(folder.path() / "a.wav"), "old");
         EXPECT_EQ(folder.files(), std::vector<std::string>{"a.wav"});
       }},
      {"a plot to a full device fails the run too",
       nullptr,
       {"--wav", "a.wav", "--svg", "/dev/full"},
       1,
       [](const ScratchFolder &folder, const ToolResult &result) {
         // The SVG is drawn even with --no-plot in the prefix. Its failed write leaves no a.wav
         // either.
         EXPECT_NE(result.err.find("cannot write '/dev/full'"), std::string::npos) << result.err;
         EXPECT_EQ(folder.files(), std::vector<std::string>{});
       }},
  };
  // Each case gets a fresh scratch folder, so files from one case cannot affect the next.
  // SCOPED_TRACE names the case in any failure.
  for (const FileCase &one : cases) {
    SCOPED_TRACE(one.name);
    const ScratchFolder folder;
    if (one.prepare) {
      one.prepare(folder);
    }
    // The fixed prefix: 1000 samples, no PNG, quiet. Each case's own outputs follow it.
    std::vector<std::string> arguments{"render", DRIFTEL_LIBRARY, "-n", "1000", "--no-plot", "-q"};
    arguments.insert(arguments.end(), one.arguments.begin(), one.arguments.end());
    // --svg comes with --no-plot here: --no-plot only leaves out the PNG.
    const ToolResult result = folder.run(arguments);
    EXPECT_EQ(result.status, one.status) << result.err;
    // verify runs even when the status differs, so its failures show what else went wrong.
    one.verify(folder, result);
  }
}

// Standard output down a pipe: the length is known up front, so the header is whole.
TEST(RenderFiles, WavDownAPipeIsComplete) {
  const ScratchFolder folder;
  // A pipe cannot be seeked back to patch the header. Reading back 5000 frames shows the header
  // was right from the first byte.
  ASSERT_EQ(shell(folder, std::string("'") + DRIFTEL_TOOL + "' render '" + DRIFTEL_LIBRARY +
                              "' -n 5000 --no-plot -q --wav - | cat > piped.wav"),
            0);
  EXPECT_EQ(wavFrames(folder.path() / "piped.wav"), 5000);
  // sox is optional. When it is installed, a second reader checks the piped stream apart from
  // libsndfile.
  if (std::system("command -v sox >/dev/null 2>&1") == 0) {
    EXPECT_EQ(shell(folder, std::string("'") + DRIFTEL_TOOL + "' render '" + DRIFTEL_LIBRARY +
                                "' -n 5000 --no-plot -q --wav - | sox -t wav - -n stat 2>stat.txt"),
              0);
    EXPECT_NE(fileBytes(folder.path() / "stat.txt").find("Samples read:              5000"),
              std::string::npos)
        << fileBytes(folder.path() / "stat.txt");
  }
}

// The last output cannot be put in place (its name became a folder while the render ran): the
// WAV file already renamed is put back, byte for byte, and no temporary file is left. A FIFO
// among the outputs holds the render until the test has made the folder.
TEST(RenderFiles, ARunWhoseLastOutputCannotBeCommittedLeavesEveryFileAsItWas) {
  const ScratchFolder folder;
  // Known text, so the test can tell whether the WAV committed earlier in the run was put back.
  std::ofstream(folder.path() / "keep.wav") << "the last release's render";
  // Opening a FIFO for writing blocks until a reader opens it, and writes block once the pipe is
  // full. This is how the render is held at the raw output.
  ASSERT_EQ(mkfifo((folder.path() / "hold.fifo").c_str(), 0600), 0);
  const std::string command = std::string("'") + DRIFTEL_TOOL + "' render '" + DRIFTEL_LIBRARY +
                              "' -n 100000 --no-plot -q -o keep.wav --raw hold.fifo "
                              "--csv late.csv 2>err.txt";
  // The render gets its own thread because it blocks on the FIFO. It is expected to exit 1 once
  // late.csv cannot be put in place.
  std::thread render([&] { EXPECT_EQ(shell(folder, command), 1); });
  // This open releases the render's open of the FIFO. Its writes still stall once the pipe fills,
  // since nothing reads yet.
  const int reader = open((folder.path() / "hold.fifo").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // The folder is made while the render is held, so it is in place before the CSV is committed.
  std::filesystem::create_directory(folder.path() / "late.csv");
  char buffer[65536];
  // Draining until end of file lets the render finish writing. read returns 0 only once the render
  // has closed its end.
  while (read(reader, buffer, sizeof buffer) > 0) {
  }
  close(reader);
  render.join();
  // keep.wav must hold its pre-run text, even though its replacement was committed before the CSV
  // failed.
  EXPECT_EQ(fileBytes(folder.path() / "keep.wav"), "the last release's render");
  EXPECT_EQ(folder.files(),
            (std::vector<std::string>{"err.txt", "hold.fifo", "keep.wav", "late.csv"}));
  EXPECT_EQ(fileBytes(folder.path() / "err.txt"),
            "driftel render: error: cannot write 'late.csv': Is a directory; every file is left "
            "as it was\n");
}

// A shell's >(...) and `3>&1 | reader` hand the render a pipe named /dev/fd/N: written like '-',
// and closed at the end so the reader sees it.
TEST(RenderFiles, ADescriptorNamedByThePathIsWrittenLikeStandardOutput) {
  const ScratchFolder folder;
  // This first run writes a.raw to a plain file, the reference for the two streamed copies.
  ASSERT_EQ(shell(folder, std::string("'") + DRIFTEL_TOOL + "' render '" + DRIFTEL_LIBRARY +
                              "' -n 5000 --no-plot -q -o a.wav --raw a.raw"),
            0);
  // 3>&1 points descriptor 3 at the pipe before >/dev/null moves standard output away, so only
  // what is written to /dev/fd/3 reaches cat.
  ASSERT_EQ(shell(folder, std::string("'") + DRIFTEL_TOOL + "' render '" + DRIFTEL_LIBRARY +
                              "' -n 5000 --no-plot -q -o b.wav --raw /dev/fd/3 3>&1 >/dev/null "
                              "| cat > piped.raw"),
            0);
  // Here /dev/stdout is the pipe itself, and the WAV goes to c.wav.
  ASSERT_EQ(shell(folder, std::string("'") + DRIFTEL_TOOL + "' render '" + DRIFTEL_LIBRARY +
                              "' -n 5000 --no-plot -q -o c.wav --raw /dev/stdout | cat > out.raw"),
            0);
  EXPECT_EQ(fileBytes(folder.path() / "piped.raw"), fileBytes(folder.path() / "a.raw"));
  EXPECT_EQ(fileBytes(folder.path() / "out.raw"), fileBytes(folder.path() / "a.raw"));
  // 5000 samples at 4 bytes each, so the raw file carries no header.
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "a.raw"), 5000u * 4u);
  EXPECT_EQ(folder.files(),
            (std::vector<std::string>{"a.raw", "a.wav", "b.wav", "c.wav", "out.raw", "piped.raw"}));
}

// No plot name is made from a stream's: /dev/null gets no /dev/null.png beside it.
TEST(RenderFiles, AStreamLendsNoNameToThePlot) {
  for (const std::string wav : {"/dev/null", "/dev/stdout", "-"}) {
    SCOPED_TRACE(wav);
    const ScratchFolder folder;
    // There is no --no-plot here, so a PNG would otherwise be named after the WAV.
    const ToolResult result = folder.run({"render", DRIFTEL_LIBRARY, "-n", "1000", "--wav", wav});
    EXPECT_EQ(result.status, 0) << result.err;
    // The summary goes to standard output for /dev/null. For /dev/stdout and "-" it goes to
    // standard error, because standard output then carries the WAV.
    const std::string summary = wav == "/dev/null" ? result.out : result.err;
    EXPECT_NE(summary.find("Wrote " + std::string(wav == "-" ? "standard output" : wav) + ".\n"),
              std::string::npos)
        << summary;
    // The summary names no PNG, and the empty folder shows none was written anywhere nearby.
    EXPECT_EQ(summary.find(".png"), std::string::npos) << summary;
    EXPECT_EQ(folder.files(), std::vector<std::string>{});
  }
}

// A FIFO or a device given as something to read is refused at once, not waited on forever.
TEST(RenderFiles, AnInputThatIsNoRegularFileIsRefusedAtOnce) {
  const ScratchFolder folder;
  // Opening a FIFO with no writer for reading would block forever, so the file's type must be
  // checked before any open.
  ASSERT_EQ(mkfifo((folder.path() / "in.fifo").c_str(), 0600), 0);
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases{
      {{"render", "in.fifo", "-n", "10", "--no-plot", "-o", "a.wav"},
       1,
       "driftel render: error: 'in.fifo' is not a regular file\n"},
      {{"render", DRIFTEL_LIBRARY, "-n", "10", "--no-plot", "-o", "a.wav", "--expect", "in.fifo"},
       1,
       "driftel render: error: 'in.fifo' is not a regular file\n"},
      {{"render", DRIFTEL_LIBRARY, "-n", "10", "--no-plot", "-o", "a.wav", "--expect", "/dev/zero"},
       1,
       "driftel render: error: '/dev/zero' is not a regular file\n"},
      {{"validate", "in.fifo"}, 3, "driftel validate: error: 'in.fifo' is not a regular file\n"},
      {{"validate", "/dev/zero"},
       3,
       "driftel validate: error: '/dev/zero' is not a regular file\n"},
  };
  // render's refusals exit 1 and validate's exit 3. In each case the FIFO is the only file left.
  for (const auto &[arguments, status, message] : cases) {
    SCOPED_TRACE(message);
    const ToolResult result = folder.run(arguments);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(folder.files(), std::vector<std::string>{"in.fifo"});
  }
}

// The folder of the outputs is renamed while the render runs: the temporaries are found in it
// all the same, by its descriptor, and removed when the run is stopped.
TEST(RenderFiles, AFolderRenamedDuringTheRunKeepsNoTemporary) {
  const ScratchFolder folder;
  // The outputs go to a subfolder so it can be renamed from under the running render.
  std::filesystem::create_directory(folder.path() / "out");
  const pid_t child =
      startRender(folder, {DRIFTEL_LIBRARY, "--samples", "400000000", "--block-size", "1", "-o",
                           "out/long.wav", "--csv", "out/long.csv", "--no-plot", "-q"});
  ASSERT_GT(child, 0);
  waitForFiles(folder, 4);
  EXPECT_EQ(folder.files().size(), 4u) << "the render should be under way with its temporaries";
  // The rename happens while the render holds its temporaries there, so their old paths no longer
  // exist.
  std::filesystem::rename(folder.path() / "out", folder.path() / "moved");
  ASSERT_EQ(kill(child, SIGINT), 0);
  EXPECT_EQ(waitForEnd(child), -SIGINT);
  // The run still ends by SIGINT, and only err.txt and the renamed folder remain.
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"err.txt", "moved"}));
}

// PLplot looks for its fonts and colour maps in the working directory too: stray files of those
// names there change nothing. An error of PLplot's is one line and leaves nothing.
TEST(RenderFiles, ThePlotReadsNothingFromTheWorkingDirectoryAndFailsInOneLine) {
  const ScratchFolder folder;
  for (const char *stray :
       {"plstnd5.fnt", "plxtnd5.fnt", "cmap0_default.pal", "cmap1_default.pal"}) {
    // The stray files carry the names PLplot looks for, with contents it cannot use.
    std::ofstream(folder.path() / stray) << "not what PLplot expects";
  }
  // An empty folder, for the second run to point PLPLOT_DRV_DIR at.
  std::filesystem::create_directory(folder.path() / "no-drivers");
  const ToolResult drawn =
      folder.run({"render", DRIFTEL_LIBRARY, "-n", "1000", "-q", "-o", "a.wav", "--svg", "a.svg"});
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  // The PNG signature shows the plot was drawn despite the strays.
  EXPECT_EQ(fileBytes(folder.path() / "a.png").substr(0, 4), "\x89PNG");
  EXPECT_NE(fileBytes(folder.path() / "a.svg").find("<svg"), std::string::npos);
  // The first run's outputs are removed so the final listing shows only what the failing run left.
  for (const char *made : {"a.wav", "a.png", "a.svg"}) {
    std::filesystem::remove(folder.path() / made);
  }

  // With no drivers found, PLplot's complaint must come out as one driftel error line, and the run
  // must exit 1.
  ASSERT_EQ(shell(folder, std::string("PLPLOT_DRV_DIR=\"$PWD/no-drivers\" '") + DRIFTEL_TOOL +
                              "' render '" + DRIFTEL_LIBRARY + "' -n 1000 -q -o a.wav 2>err.txt"),
            1);
  EXPECT_EQ(fileBytes(folder.path() / "err.txt"),
            "driftel render: error: cannot plot: No device drivers found - please check the "
            "environment variable PLPLOT_DRV_DIR\n");
  // No a.wav, a.png or temporary survives the failed plot; only the files made before the run and
  // err.txt remain.
  EXPECT_EQ(folder.files(),
            (std::vector<std::string>{"cmap0_default.pal", "cmap1_default.pal", "err.txt",
                                      "no-drivers", "plstnd5.fnt", "plxtnd5.fnt"}));
}

// validate's reports: checked before any check runs, never the library itself.
TEST(ValidateReports, AreCheckedFirstAndNeverNameTheLibrary) {
  const ScratchFolder folder;
  // The library is a copy, so its bytes can be compared after each refused run.
  std::filesystem::copy_file(DRIFTEL_LIBRARY, folder.path() / "victim.so");
  const std::string library = fileBytes(folder.path() / "victim.so");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--json", "./victim.so"}, "an output would overwrite the library 'victim.so'"},
      {{"--junit", "victim.so"}, "an output would overwrite the library 'victim.so'"},
      {{"--json", "missing/r.json"}, "cannot write 'missing/r.json': No such file or directory"},
  };
  for (const auto &[options, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> arguments{"validate", "victim.so"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const ToolResult result = folder.run(arguments);
    EXPECT_EQ(result.status, 3);
    // No check ran: the table's header never came.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    // The library is byte for byte unchanged, and no report file was created.
    EXPECT_EQ(fileBytes(folder.path() / "victim.so"), library);
    EXPECT_EQ(folder.files(), std::vector<std::string>{"victim.so"});
  }
}

} // namespace
