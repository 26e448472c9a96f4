#include "QNProbeServer.h"

#include "QNCallTrace.h"
#include "QNCheckCatalog.h"
#include "QNHostError.h"
#include "QNModuleInstance.h"
#include "QNModuleLibrary.h"
#include "QNPlatformMutex.h"
#include "QNProbeProtocol.h"
#include "QNProbeState.h"
#include "QNRenderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace P = QNProbeProtocol;

namespace {

static_assert(P::kMaxBlockSize == QNModuleInstance::kMaxBlockSize,
              "a render request's block size is the host core's");

// A check that repeats work says so at most this often.
constexpr std::chrono::milliseconds kProgressInterval{250};

const char *architecture() {
#if defined(_WIN32)
  return "win32";
#elif defined(__x86_64__)
  return "x86-64";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

int32_t requireInt32(const std::string &text, const char *what) {
  const auto value = P::parseInt32(text);
  if (!value) {
    throw std::invalid_argument(std::string("a garbled ") + what);
  }
  return *value;
}

} // namespace

QNProbeServer::QNProbeServer(std::filesystem::path library, std::FILE *in, std::FILE *out)
    : m_library(std::move(library)), m_in(in), m_out(out) {}

bool QNProbeServer::readLine(std::string &text) {
  text.clear();
  for (int c = std::fgetc(m_in); c != EOF; c = std::fgetc(m_in)) {
    if (c == '\n') {
      return true;
    }
    if (text.size() == P::kMaxLineBytes) {
      throw P::Malformed("a request line longer than " + std::to_string(P::kMaxLineBytes) +
                         " bytes");
    }
    text += static_cast<char>(c);
  }
  return !text.empty();
}

void QNProbeServer::sendRaw(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), m_out);
}

void QNProbeServer::send(const std::vector<std::string> &fields) {
  sendRaw(P::line(fields));
  std::fflush(m_out);
}

int QNProbeServer::run() {
  std::string text;
  for (;;) {
    try {
      if (!readLine(text)) {
        return 0;
      }
    } catch (const P::Malformed &error) {
      // What follows an overlong line cannot be told from the rest of it.
      send({"error", error.what()});
      return 4;
    }
    const std::vector<std::string> request = P::fields(text);
    const std::string &verb = request.front();
    try {
      if (verb == "quit") {
        return 0;
      } else if (verb == "hello") {
        send({"ok", "driftel-probe", std::to_string(P::kVersion), architecture()});
      } else if (verb == "load") {
        load();
      } else if (verb == "describe") {
        describe();
      } else if (verb == "list") {
        list();
      } else if (verb == "check") {
        check(request);
      } else if (verb == "state") {
        state();
      } else if (verb == "render") {
        render(request);
      } else {
        send({"error", "unknown request '" + verb + "'"});
      }
    } catch (const std::exception &error) {
      send({"error", error.what()});
    }
  }
}

// Loads the library without judging it: one without its entry points loads too, and the checks
// say what is missing.
void QNProbeServer::requireLibrary() const {
  if (m_library.empty()) {
    throw std::invalid_argument("this probe was started without a library");
  }
}

void QNProbeServer::load() {
  requireLibrary();
  // A probe that loaded the library to see that it loads may then serve a check.
  m_before_check = QNProbeState::current();
  const QNDynamicLibrary code(m_library);
  const QNModuleExports exports = QNModuleLibrary::findExports(code);
  std::string name;
  if (exports.getModuleProperties != nullptr) {
    QNModuleProperties properties{};
    if (exports.getModuleProperties(0, &properties) == 1 && properties.name != nullptr) {
      name.assign(properties.name, ::strnlen(properties.name, 256));
    }
  }
  send({"ok", name});
}

void QNProbeServer::describe() {
  requireLibrary();
  const QNModuleLibrary library(m_library);
  const QNModuleDescription description = library.requireModule(0);
  QNModuleInstance instance(library);
  instance.readPinTable();
  sendRaw(P::line({"module", description.name, description.id}));
  for (const QNPinInfo &pin : instance.pins()) {
    sendRaw(
        P::line({"pin", std::to_string(pin.index), pin.name, std::to_string(pin.direction),
                 std::to_string(pin.datatype), std::to_string(pin.flags),
                 pin.default_text ? "1" : "0", pin.default_text.value_or(""),
                 P::floatBits(pin.default_text
                                  ? QNPinInput::valueOfDefaultText(*pin.default_text).value_or(0.0f)
                                  : 0.0f)}));
  }
  send({"ok"});
}

void QNProbeServer::list() {
  for (const QNValidatorCheck &check : QNCheckCatalog::all()) {
    sendRaw(P::encodeListing({check.name, check.summary, basisName(check.basis)}));
  }
  send({"ok"});
}

void QNProbeServer::check(const std::vector<std::string> &request) {
  // check NAME SEED [trace]
  if (request.size() != 3 && !(request.size() == 4 && request[3] == "trace")) {
    throw std::invalid_argument("check wants a name and a seed, and may ask for a trace");
  }
  const bool traced = request.size() == 4;
  const auto check = QNCheckCatalog::find(request[1]);
  const auto seed = P::parseUnsigned(request[2]);
  if (!check) {
    throw std::invalid_argument("no check named '" + request[1] + "'");
  }
  if (!seed) {
    throw std::invalid_argument("a garbled seed");
  }
  requireLibrary();
  // A check that repeats work tells driftel it still moves, so a slow machine is not taken for a
  // hung module; the check may call from a thread of its own.
  QNPlatformMutex sending;
  // The first progress goes out at once: it ends the allowance driftel gives the loader.
  std::chrono::steady_clock::time_point last{};
  const auto progress = [&] {
    const std::lock_guard lock(sending);
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kProgressInterval) {
      last = now;
      send({"progress"});
    }
  };
  m_before_check = QNProbeState::current();
  if (traced) {
    QNCallTrace::enable(QNCallRecord::kMaxPerCheck);
  }
  QNCheckResult result = QNCheckCatalog::run(*check, {m_library, *seed, progress});
  if (traced) {
    QNCallTrace::disable();
    for (const QNTracedCall &call : QNCallTrace::calls()) {
      result.calls.push_back({QNCallTrace::kindName(call.kind), call.thread, call.samples,
                              call.start_ns, call.duration_ns});
    }
    result.calls_dropped = QNCallTrace::dropped();
  }
  const std::lock_guard lock(sending);
  for (const std::string &line : P::encodeResult(result)) {
    sendRaw(line);
  }
  send({"ok"});
}

// Whether the process is still the one the last check (or load) found: the library unloaded, no
// thread of its left running, no handler or control state changed. driftel runs the next check here
// only then.
void QNProbeServer::state() {
  if (!m_before_check) {
    send({"ok", "clean"});
    return;
  }
  if (QNProbeState::libraryStaysLoaded(m_library)) {
    send({"ok", "dirty", "the library stays loaded"});
    return;
  }
  const std::string change = QNProbeState::changeSince(*m_before_check);
  if (change.empty()) {
    send({"ok", "clean"});
  } else {
    send({"ok", "dirty", change});
  }
}

// render RATE BLOCK SEED SAMPLES, then "input PIN FEED..." and "stream PIN" lines, then "go".
void QNProbeServer::render(const std::vector<std::string> &request) {
  if (request.size() != 5) {
    throw std::invalid_argument("render wants a rate, a block size, a seed and a length");
  }
  requireLibrary();
  const auto rate = P::parseFloatBits(request[1]);
  const int32_t block_size = requireInt32(request[2], "block size");
  if (block_size < 1 || block_size > P::kMaxBlockSize) {
    throw std::invalid_argument("a block size out of range");
  }
  const auto seed = request[3].empty() ? std::nullopt : P::parseUnsigned(request[3]);
  const auto samples = P::parseUnsigned(request[4]);
  if (!rate || !samples || (!request[3].empty() && !seed)) {
    throw std::invalid_argument("a garbled render request");
  }
  std::vector<std::pair<int32_t, QNPinInput>> inputs;
  std::vector<int32_t> streamed;
  std::string text;
  for (;;) {
    if (!readLine(text)) {
      throw std::invalid_argument("the render request ended before 'go'");
    }
    const std::vector<std::string> line = P::fields(text);
    if (line.front() == "go") {
      break;
    }
    if (line.front() == "input" && line.size() >= 3) {
      inputs.emplace_back(requireInt32(line[1], "pin"), QNPinInput(P::decodeFeed(line, 2)));
    } else if (line.front() == "stream" && line.size() == 2) {
      streamed.push_back(requireInt32(line[1], "pin"));
    } else {
      throw std::invalid_argument("unexpected '" + line.front() + "' in a render request");
    }
  }

  const QNModuleLibrary library(m_library);
  QNModuleInstance instance(library);
  instance.setSampleRate(*rate);
  instance.setBlockSize(block_size);
  instance.readPinTable();
  for (auto &[pin, input] : inputs) {
    instance.setInput(pin, std::move(input));
  }
  instance.open();
  for (const int32_t pin : streamed) {
    (void)instance.buffer(pin); // a pin without a buffer fails here, before any sample
  }
  QNRenderer renderer(instance, *samples,
                      seed ? QNBlockSizer(block_size, *seed) : QNBlockSizer(block_size));
  // Samples gathered before they go out, at most kMaxChunkSamples per pin: enough that a render
  // of one-sample blocks costs one write per many blocks, few enough to keep driftel's progress
  // moving. A long block is split across chunks.
  std::vector<std::vector<float>> chunk(streamed.size());
  uint64_t chunk_first = 0;
  size_t chunk_count = 0;
  const auto flush = [&] {
    sendRaw(P::line({"chunk", std::to_string(chunk_first), std::to_string(chunk_count)}));
    for (auto &samples_of_pin : chunk) {
      std::fwrite(samples_of_pin.data(), sizeof(float), samples_of_pin.size(), m_out);
      samples_of_pin.clear();
    }
    std::fflush(m_out);
    chunk_first += chunk_count;
    chunk_count = 0;
  };
  // Timed chunk by chunk, without the writing: a clock reading per block would cost more than
  // a block of one sample.
  using Clock = std::chrono::steady_clock;
  Clock::duration processing{};
  auto start = Clock::now();
  while (const auto block = renderer.next()) {
    for (size_t done = 0; done < static_cast<size_t>(block->count);) {
      const size_t take = std::min(static_cast<size_t>(block->count) - done,
                                   static_cast<size_t>(P::kMaxChunkSamples) - chunk_count);
      for (size_t i = 0; i < streamed.size(); ++i) {
        const float *samples_of_pin = instance.buffer(streamed[i]).data() + done;
        chunk[i].insert(chunk[i].end(), samples_of_pin, samples_of_pin + take);
      }
      chunk_count += take;
      done += take;
      if (chunk_count == P::kMaxChunkSamples) {
        processing += Clock::now() - start;
        flush();
        start = Clock::now();
      }
    }
  }
  processing += Clock::now() - start;
  if (chunk_count > 0) {
    flush();
  }
  const QNRenderStats &stats = renderer.stats();
  send({"end", std::to_string(stats.samples), std::to_string(stats.blocks),
        P::doubleBits(std::chrono::duration<double>(processing).count())});
}
