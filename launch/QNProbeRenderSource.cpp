/*
 * Runs a module through a probe and turns its answers into pins and sample chunks. The constructor
 * starts a session and asks "describe", reading the module line and the pin lines. start() sends
 * the render request in one batch ending with "go". Each next() then takes one line: a chunk line
 * followed by raw samples, the end line with the stats, or an error. Malformed answers, a vanished
 * probe and timeouts all become a QNToolError naming the library.
 */
#include "QNProbeRenderSource.h"

#include "QNProbeProtocol.h"
#include "QNToolError.h"

namespace P = QNProbeProtocol;

namespace {

using Clock = QNProbeProcess::Clock;

// Describing a module takes one instance; a probe that cannot do that in this time hangs.
constexpr std::chrono::seconds kDescribeTime{30};

// A pin field that does not parse as a 32-bit integer makes the whole description malformed.
int32_t number(const std::string &text) {
  const auto value = P::parseInt32(text);
  if (!value) {
    throw P::Malformed("a garbled pin line");
  }
  return *value;
}

} // namespace

QNProbeRenderSource::QNProbeRenderSource(const std::filesystem::path &library,
                                         std::function<bool()> interrupted)
    : m_library(library), m_session(std::make_unique<QNProbeSession>(library)) {
  m_session->process().setInterruptCheck(std::move(interrupted));
  try {
    const auto answer = m_session->ask({{"describe"}}, kDescribeTime);
    for (const auto &fields : answer) {
      // A known keyword with the wrong field count, such as a "module" line of 4 fields, falls
      // through to the last branch and is rejected as malformed.
      if (fields.front() == "module" && fields.size() == 3) {
        m_name = fields[1];
        m_id = fields[2];
      } else if (fields.front() == "pin" && fields.size() == 9) {
        QNSourcePin pin;
        pin.index = number(fields[1]);
        pin.name = fields[2];
        pin.direction = number(fields[3]);
        pin.datatype = number(fields[4]);
        // Field 6 flags whether field 7 holds a default text; otherwise default_text stays empty.
        // Field 5 is not read.
        if (fields[6] == "1") {
          pin.default_text = fields[7];
        }
        const auto feed = P::parseFloatBits(fields[8]);
        if (!feed) {
          throw P::Malformed("a garbled pin line");
        }
        pin.default_feed = *feed;
        m_pins.push_back(std::move(pin));
      } else if (fields.front() != "ok") {
        throw P::Malformed("'" + fields.front() + "' in a module's description");
      }
    }
  } catch (const P::Malformed &error) {
    // malformed() kills the probe before throwing, so no probe outlives a garbled answer.
    malformed(error);
  } catch (const QNProbeRefusal &error) {
    throw QNToolError(error.what());
  } catch (const QNProbeGone &gone) {
    fail("while describing the module, the probe " + gone.exit.describe());
  } catch (const QNProbeProcess::Timeout &) {
    fail("the module did not answer within " + std::to_string(kDescribeTime.count()) +
         " s while describing itself");
  }
}

const char *QNProbeRenderSource::target() const {
  return QNLibraryFile::targetName(m_session->target());
}

void QNProbeRenderSource::fail(const std::string &what) const {
  throw QNToolError("'" + m_library.string() + "': " + what);
}

void QNProbeRenderSource::malformed(const P::Malformed &error) {
  m_session->process().kill();
  fail(std::string("the probe's answer is malformed: ") + error.what());
}

void QNProbeRenderSource::start(const QNRenderRequest &request) {
  // The seed field is empty when no seed is set; the rate travels as float bits.
  QNProbeSession::Lines lines{{"render", P::floatBits(request.rate),
                               std::to_string(request.block_size),
                               request.seed ? std::to_string(*request.seed) : std::string(),
                               std::to_string(request.samples)}};
  for (const auto &[pin, input] : request.inputs) {
    std::vector<std::string> fields{"input", std::to_string(pin)};
    for (std::string &field : P::encodeFeed(input)) {
      fields.push_back(std::move(field));
    }
    lines.push_back(std::move(fields));
  }
  for (const int32_t pin : request.streamed) {
    lines.push_back({"stream", std::to_string(pin)});
  }
  lines.push_back({"go"});
  if (!m_session->send(lines)) {
    // A deadline of now means a probe that has not yet ended is killed at once, and its end is
    // described.
    fail("the probe " + m_session->process().finish(Clock::now()).describe() +
         " before the render started");
  }
  m_streamed = request.streamed.size();
  // A fresh RenderCount per render, built from the sample count, reads every chunk and end line.
  m_count.emplace(request.samples);
  m_chunk = QNRenderChunk{};
  m_chunk.pins.assign(m_streamed, {});
  m_stats = QNRenderStats{};
  m_done = false;
}

const QNRenderChunk *QNProbeRenderSource::next() {
  if (m_done) {
    return nullptr;
  }
  // A render has no deadline: its length is the user's choice, and Ctrl-C ends it.
  const auto deadline = QNProbeProcess::never();
  try {
    const std::vector<std::string> fields = m_session->readFields(deadline);
    if (fields.front() == "chunk") {
      // Each streamed pin's samples follow the chunk line as raw floats, pin after pin in request
      // order. For example, count 512 with two pins is 2048 bytes, then 2048 more.
      const P::RenderCount::Chunk chunk = m_count->chunk(fields);
      m_chunk.first = chunk.first;
      m_chunk.count = chunk.count;
      for (auto &samples : m_chunk.pins) {
        samples.resize(m_chunk.count);
        if (!m_session->process().readExact(reinterpret_cast<char *>(samples.data()),
                                            m_chunk.count * sizeof(float), deadline)) {
          // The output ended mid-chunk: the probe gets 2 s to end, then the QNProbeGone handler
          // below reports how it ended.
          throw QNProbeGone{m_session->process().finish(Clock::now() + std::chrono::seconds(2))};
        }
      }
      return &m_chunk;
    }
    if (fields.front() == "end") {
      const P::RenderCount::End end = m_count->end(fields);
      m_stats.blocks = end.blocks;
      m_stats.process_seconds = end.process_seconds;
      m_done = true;
      // Once the last sample has come, the probe is told to quit and given 2 s before it is
      // killed.
      m_session->send({{"quit"}});
      m_session->process().finish(Clock::now() + std::chrono::seconds(2));
      return nullptr;
    }
    if (fields.front() == "error") {
      throw QNToolError(fields.size() > 1 ? fields[1] : "the probe gave no reason");
    }
    throw P::Malformed("'" + fields.front() + "' where samples were due");
  } catch (const P::Malformed &error) {
    malformed(error);
  } catch (const QNProbeGone &gone) {
    fail("the module " +
         (gone.exit.kind == QNProbeExit::Kind::Exited
              ? "ended its process (exit status " + std::to_string(gone.exit.status) + ")"
              : gone.exit.describe()) +
         " during the render");
  } catch (const QNProbeProcess::Interrupted &) {
    // The render's owner sees its interrupt flag and ends the run; the probe goes with us.
    m_session->process().kill();
    m_done = true;
    return nullptr;
  }
}
