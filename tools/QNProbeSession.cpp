#include "QNProbeSession.h"

#include "QNProbeProtocol.h"

QNProbeSession::QNProbeSession(const std::filesystem::path &library)
    : m_target(QNLibraryFile::inspect(library)),
      m_process(std::make_unique<QNProbeProcess>(QNLibraryFile::probeCommands(m_target, library))) {
}

bool QNProbeSession::send(const Lines &request) {
  std::string text;
  for (const auto &fields : request) {
    text += QNProbeProtocol::line(fields);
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
      }
      throw QNProbeGone{exit};
    }
    if (line->empty()) {
      continue;
    }
    std::vector<std::string> fields = QNProbeProtocol::fields(*line);
    if (fields.front() == "crash") {
      m_crash = std::move(fields); // the probe's last words; its output ends next
      continue;
    }
    return fields;
  }
}

QNProbeSession::Lines QNProbeSession::ask(const Lines &request, Clock::time_point deadline) {
  send(request);
  Lines answer;
  for (;;) {
    std::vector<std::string> fields = readFields(deadline);
    if (fields.front() == "ok") {
      answer.push_back(std::move(fields));
      return answer;
    }
    if (fields.front() == "error") {
      throw QNProbeRefusal(fields.size() > 1 ? fields[1] : "the probe gave no reason");
    }
    answer.push_back(std::move(fields));
  }
}
