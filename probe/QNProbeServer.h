// The probe's loop: reads one request at a time from driftel and answers it, until the input
// ends or says "quit". Everything that touches the module happens here, in the probe's process.
#pragma once

#include "QNProcessState.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QNProbeServer {
public:
  QNProbeServer(std::filesystem::path library, std::FILE *in, std::FILE *out);
  // Returns the process's exit status: 0 when driftel ended the conversation.
  int run();

private:
  // Throws QNProbeProtocol::Malformed for a line above the protocol's limit.
  bool readLine(std::string &text);
  // Throws when the probe was started without one (to list its checks only).
  void requireLibrary() const;
  void send(const std::vector<std::string> &fields);
  void sendRaw(const std::string &text);
  void load();
  void describe();
  void list();
  void check(const std::vector<std::string> &request);
  void state();
  void render(const std::vector<std::string> &request);

  std::filesystem::path m_library;
  std::FILE *m_in;
  std::FILE *m_out;
  std::optional<QNProcessState> m_before_check; // taken as the last check began
};
