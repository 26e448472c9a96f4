// The program's command line: a CLI11 parser with one subcommand per registered QNCommand.
#pragma once

#include "QNCommand.h"

#include <memory>
#include <string>
#include <vector>

class QNCommandLine {
public:
  QNCommandLine(std::string program, std::string description);
  // Adding a subcommand is this one call.
  void add(std::unique_ptr<QNCommand> command);
  // Parses, runs the chosen subcommand and returns the exit status: 0 on success, 1 when the
  // command failed, 2 for a usage error. Errors are one line on stderr.
  int run(int argc, char **argv);

private:
  // " (did you mean --seconds?)" for an option or command a slip away from a known one; empty
  // when nothing is near.
  std::string suggestion(const std::vector<std::string> &arguments) const;

  std::string m_program;
  CLI::App m_app;
  std::vector<std::unique_ptr<QNCommand>> m_commands;
  std::vector<CLI::App *> m_subcommands;
};
