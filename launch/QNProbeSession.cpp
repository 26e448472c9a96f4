#include "QNProbeSession.h"

#include "QNProbeProtocol.h"
#include "QNToolError.h"
#include "QNWine.h"

#include <algorithm>
#include <chrono>

namespace P = QNProbeProtocol;

namespace {

// How long a probe may take to start and greet: a process, or Wine and its prefix.
constexpr std::chrono::seconds kStartTime{120};
// How long an emulated loader may take to load a library before it is taken for hung.
constexpr std::chrono::seconds kEmulatedLoadTime{60};

} // namespace

QNProbeSession::QNProbeSession(const std::filesystem::path &library)
    : QNProbeSession(QNLibraryFile::inspect(library), library) {}

QNProbeSession::QNProbeSession(QNLibraryTarget target, const std::filesystem::path &library)
    : QNProbeSession(target, QNLibraryFile::probeCommands(target, library)) {}

QNProbeSession::QNProbeSession(QNLibraryTarget target,
                               const std::vector<std::vector<std::string>> &commands)
    : m_target(target), m_process(std::make_unique<QNProbeProcess>(commands)) {
  greet();
}

std::unique_ptr<QNProbeSession> QNProbeSession::withoutLibrary() {
  return std::unique_ptr<QNProbeSession>(new QNProbeSession(
      QNLibraryTarget::X86_64, QNLibraryFile::probeCommands(QNLibraryTarget::X86_64, {})));
}

void QNProbeSession::greet() {
  Lines answer;
  try {
    answer = ask({{"hello"}}, kStartTime);
  } catch (const QNProbeProcess::Timeout &) {
    m_process->kill();
    throw QNToolError("the probe did not start within " + std::to_string(kStartTime.count()) +
                      " s");
  } catch (const QNProbeGone &gone) {
    throw QNToolError("the probe " + gone.exit.describe() + " as it started");
  } catch (const QNProbeRefusal &error) {
    throw QNToolError(std::string("the probe refused to start: ") + error.what());
  }
  const auto &ok = answer.back();
  if (answer.size() != 1 || ok.size() != 4 || ok[1] != "driftel-probe") {
    throw P::Malformed("a greeting that is no probe's");
  }
  if (ok[2] != std::to_string(P::kVersion)) {
    throw QNToolError("the probe speaks protocol version " + ok[2] + ", this driftel " +
                      std::to_string(P::kVersion) + ": build them together");
  }
}

bool QNProbeSession::send(const Lines &request) {
  std::string text;
  for (const auto &fields : request) {
    text += P::line(fields);
  }
  return m_process->send(text);
}

std::vector<std::string> QNProbeSession::readFields(Clock::time_point deadline) {
  for (;;) {
    const auto line = m_process->readLine(deadline);
    if (!line) {
      // Whatever ended the output ends the probe too; give it until the deadline to say how.
      QNProbeExit exit = m_process->finish(deadline);
      if (m_crash.size() >= 3 && exit.kind == QNProbeExit::Kind::Exited) {
        // A Windows probe ends with the exception code as its status; its last line said more.
        exit.kind = QNProbeExit::Kind::Signalled;
        exit.signal_name = m_crash[1];
        exit.where = m_crash[2];
      } else if (m_crash.size() >= 3 && exit.kind == QNProbeExit::Kind::Signalled &&
                 exit.signal_name == m_crash[1]) {
        // A POSIX probe dies of its signal, having said where; a line that names another
        // signal than the one the probe died of is not believed.
        exit.where = m_crash[2];
      }
      throw QNProbeGone{exit};
    }
    if (line->empty()) {
      continue;
    }
    std::vector<std::string> fields = P::fields(*line);
    if (fields.front() == "crash") {
      m_crash = std::move(fields); // the probe's last words; its output ends next
      continue;
    }
    return fields;
  }
}

QNProbeSession::Clock::duration QNProbeSession::loadingPatience(Clock::duration patience) const {
  // Only this machine's own target loads natively; the i386 probe runs under qemu on most
  // machines, and a Win32 one under Wine.
#if defined(_WIN32)
  const bool emulated = false;
#else
  const bool emulated = m_target != QNLibraryTarget::X86_64;
#endif
  return emulated ? std::max<Clock::duration>(patience, kEmulatedLoadTime) : patience;
}

bool QNProbeSession::machineEmulated() const {
#if defined(_WIN32)
  return false;
#else
  return m_target == QNLibraryTarget::Win32 && QNWine::inVirtualMachine();
#endif
}

QNProbeSession::Lines QNProbeSession::ask(const Lines &request, Clock::duration patience) {
  return ask(request, patience, patience);
}

QNProbeSession::Lines QNProbeSession::ask(const Lines &request, Clock::duration patience,
                                          Clock::duration loading) {
  send(request);
  Lines answer;
  bool heard = false; // the probe's first line, progress included, ends the loading
  for (;;) {
    // The deadline is for the next line: silence, not length, is what a hang looks like.
    std::vector<std::string> fields = readFields(Clock::now() + (heard ? patience : loading));
    heard = true;
    if (fields.front() == "progress") {
      continue;
    }
    if (fields.front() == "ok") {
      answer.push_back(std::move(fields));
      return answer;
    }
    if (fields.front() == "error") {
      throw QNProbeRefusal(fields.size() > 1 ? fields[1] : "the probe gave no reason");
    }
    if (answer.size() == P::kMaxAnswerLines) {
      throw P::Malformed("an answer of more than " + std::to_string(P::kMaxAnswerLines) + " lines");
    }
    answer.push_back(std::move(fields));
  }
}
