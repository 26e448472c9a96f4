#include "QNPlot.h"

#include "QNPlotRange.h"

#include "QNSignalGuard.h"
#include "QNToolError.h"

#include <fcntl.h>
#include <plplot/plstream.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace {

// Colour map 0 entries: background, frame, then one per series.
constexpr int kBackground = 0;
constexpr int kFrameColour = 1;
constexpr int kFirstSeries = 2;
constexpr std::array<std::array<int, 3>, 5> kSeriesColours{{
    {31, 119, 180}, // blue: the output
    {214, 39, 40},  // red
    {44, 160, 44},  // green
    {148, 103, 189},
    {140, 86, 75},
}};
constexpr int kWidthPixels = 1200;
constexpr int kPanelPixels = 420;

// The sample span the series cover (at least one sample), unpadded.
struct SampleSpan {
  double low, high;
};

QNPlotRange valueRange(const std::vector<QNPlotSeries> &series) {
  QNPlotRange range;
  for (const QNPlotSeries &one : series) {
    for (const QNEnvelopePoint &point : one.points) {
      range.add(point.value);
    }
  }
  return range.padded(0.06);
}

SampleSpan timeRange(const std::vector<QNPlotSeries> &series) {
  SampleSpan range{0.0, 1.0};
  bool any = false;
  for (const QNPlotSeries &one : series) {
    if (!one.points.empty()) {
      range.low = any ? std::min(range.low, one.points.front().sample) : one.points.front().sample;
      range.high = any ? std::max(range.high, one.points.back().sample) : one.points.back().sample;
      any = true;
    }
  }
  if (range.high <= range.low) {
    range.high = range.low + 1.0;
  }
  return range;
}

void drawPanel(plstream &stream, const QNPlotPanel &panel, double rate, double bottom, double top) {
  const SampleSpan times = timeRange(panel.series);
  const QNPlotRange values = valueRange(panel.series);
  stream.vpor(0.1, 0.97, bottom, top);
  stream.wind(times.low / rate, times.high / rate, values.low, values.high);
  stream.col0(kFrameColour);
  stream.lsty(1);
  stream.width(1.0);
  stream.box("bcnstg", 0.0, 0, "bcnstvg", 0.0, 0);
  stream.lab("time (s)", "value", panel.title.c_str());
  for (size_t s = 0; s < panel.series.size(); ++s) {
    const QNPlotSeries &one = panel.series[s];
    std::vector<PLFLT> x, y;
    x.reserve(one.points.size());
    y.reserve(one.points.size());
    for (const QNEnvelopePoint &point : one.points) {
      x.push_back(point.sample / rate);
      y.push_back(point.value);
    }
    stream.col0(kFirstSeries + static_cast<int>(s % kSeriesColours.size()));
    stream.lsty(one.dashed ? 2 : 1);
    stream.width(s == 0 ? 1.6 : 1.2);
    stream.line(static_cast<PLINT>(x.size()), x.data(), y.data());
    // The key: one label per series along the top edge, right to left.
    stream.lsty(1);
    stream.mtex("t", 0.6, 1.0 - 0.07 * static_cast<double>(panel.series.size() - 1 - s), 1.0,
                one.label.c_str());
  }
}

struct Collected {
  std::string bytes;
  bool closed = false;
};

ssize_t collect(void *cookie, const char *data, size_t size) {
  static_cast<Collected *>(cookie)->bytes.append(data, size);
  return static_cast<ssize_t>(size);
}

int closeCollected(void *cookie) {
  static_cast<Collected *>(cookie)->closed = true;
  return 0;
}

void drawAll(plstream &stream, double rate, const std::vector<QNPlotPanel> &panels);

} // namespace

namespace {

// What PLplot reads besides its drivers (fonts, colour maps) comes from its own data folder:
// it looks in the current directory too, where a stray file of that name would end the run.
void pointPlplotAtItsData() { setenv("PLPLOT_LIB", DRIFTEL_PLPLOT_DATA_DIR, 1); }

// PLplot ends the process on an error it cannot go on from. In the plotting process that is all
// that ends: its one line goes to the parent through this descriptor.
int g_plot_errors = -1;

int onPlotError(const char *message) {
  if (message != nullptr) {
    const ssize_t ignored = ::write(g_plot_errors, message, std::strlen(message));
    (void)ignored;
  }
  _exit(1);
}

// In the child: runs the work and sends its result down result_fd.
[[noreturn]] void runInChild(const std::function<std::string()> &work, int result_fd) {
  // The parent's temporaries and signals are the parent's: a crash here removes nothing of its,
  // and the child goes with the parent.
  QNSignalGuard::forgetTemporaries();
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE}) {
    std::signal(signal_number, SIG_DFL);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // PLplot's warnings are no concern of the user's: the result is either whole or an error.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDERR_FILENO);
  }
  pointPlplotAtItsData();
  plsexit(onPlotError);
  // Nothing may leave this function: past it, the child would go on as a second driftel.
  std::string result;
  try {
    result = work();
  } catch (const std::exception &error) {
    onPlotError(error.what());
  } catch (...) {
    onPlotError("an unexpected failure");
  }
  size_t done = 0;
  while (done < result.size()) {
    const ssize_t written = ::write(result_fd, result.data() + done, result.size() - done);
    if (written < 0 && errno != EINTR) {
      _exit(1);
    }
    done += written > 0 ? static_cast<size_t>(written) : 0;
  }
  _exit(0);
}

// Reads a descriptor to its end; stops early, false, when a signal asks the run to stop.
bool readAll(int fd, std::string &bytes) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return true; // at the end, or at an error the child's end explains
    } else if (QNSignalGuard::pending() != 0) {
      return false;
    }
  }
}

// Runs PLplot's part in a child process of its own and returns what the work returned there:
// whatever PLplot meets (an error it ends its process for, a crash), driftel goes on to clean up
// and say so in one line. Throws QNToolError ("cannot plot: ...").
std::string isolated(const std::function<std::string()> &work) {
  int result[2];
  int errors[2];
  if (pipe2(result, O_CLOEXEC) != 0) {
    throw QNToolError(std::string("cannot plot: ") + std::strerror(errno));
  }
  if (pipe2(errors, O_CLOEXEC) != 0) {
    const int error = errno;
    close(result[0]);
    close(result[1]);
    throw QNToolError(std::string("cannot plot: ") + std::strerror(error));
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    close(errors[0]);
    g_plot_errors = errors[1];
    runInChild(work, result[1]);
  }
  const int fork_error = errno;
  close(result[1]);
  close(errors[1]);
  std::string bytes;
  std::string message;
  const bool whole = child > 0 && readAll(result[0], bytes) && readAll(errors[0], message);
  close(result[0]);
  close(errors[0]);
  if (child < 0) {
    throw QNToolError(std::string("cannot plot: ") + std::strerror(fork_error));
  }
  if (!whole) {
    kill(child, SIGKILL);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  QNSignalGuard::throwIfInterrupted("no file written");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return bytes;
  }
  std::replace(message.begin(), message.end(), '\n', ' ');
  while (!message.empty() && message.back() == ' ') {
    message.pop_back();
  }
  if (message.empty()) {
    message = WIFSIGNALED(status)
                  ? std::string("PLplot ended by signal ") + std::to_string(WTERMSIG(status))
                  : std::string("PLplot failed");
  }
  throw QNToolError("cannot plot: " + message);
}

} // namespace

bool QNPlot::hasDevice(const char *device) {
  const std::string answer = isolated([device] {
    constexpr int kMaxDevices = 128;
    std::array<const char *, kMaxDevices> menus{};
    std::array<const char *, kMaxDevices> names{};
    const char **menu_list = menus.data();
    const char **name_list = names.data();
    int count = kMaxDevices;
    plgDevs(&menu_list, &name_list, &count);
    for (int i = 0; i < count && i < kMaxDevices; ++i) {
      if (names[static_cast<size_t>(i)] != nullptr &&
          std::strcmp(names[static_cast<size_t>(i)], device) == 0) {
        return std::string("yes");
      }
    }
    return std::string("no");
  });
  return answer == "yes";
}

std::string QNPlot::draw(const char *device, double rate, const std::vector<QNPlotPanel> &panels) {
  if (!hasDevice(device)) {
    throw QNToolError(std::string("cannot plot: PLplot has no '") + device +
                      "' device (install plplot-driver-cairo)");
  }
  return isolated([device, rate, &panels] {
    // PLplot writes through a FILE of ours that collects the bytes, unbuffered so nothing waits
    // in the FILE whether or not PLplot closes it.
    Collected collected;
    cookie_io_functions_t functions{};
    functions.write = collect;
    functions.close = closeCollected;
    std::FILE *file = fopencookie(&collected, "w", functions);
    if (file == nullptr) {
      onPlotError("no memory for the image");
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    {
      // The stream ends, and the image is complete, when this scope closes.
      plstream stream;
      stream.sdev(device);
      stream.sfile(file);
      drawAll(stream, rate, panels);
    }
    if (!collected.closed) {
      std::fclose(file);
    }
    return std::move(collected.bytes);
  });
}

namespace {

void drawAll(plstream &stream, double rate, const std::vector<QNPlotPanel> &panels) {
  stream.spage(0.0, 0.0, kWidthPixels, kPanelPixels * static_cast<int>(panels.size()), 0, 0);
  stream.scol0(kBackground, 255, 255, 255);
  stream.scol0(kFrameColour, 0, 0, 0);
  for (size_t i = 0; i < kSeriesColours.size(); ++i) {
    const auto &[red, green, blue] = kSeriesColours[i];
    stream.scol0(kFirstSeries + static_cast<int>(i), red, green, blue);
  }
  stream.init();
  stream.adv(0);
  const double share = 1.0 / static_cast<double>(panels.size());
  for (size_t p = 0; p < panels.size(); ++p) {
    const double top = 1.0 - share * static_cast<double>(p);
    drawPanel(stream, panels[p], rate, top - share * 0.74, top - share * 0.15);
  }
}

} // namespace
