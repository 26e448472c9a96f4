// One subcommand of the program: declares its options, then runs with them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

class QNCommand {
public:
  virtual ~QNCommand() = default;
  // The subcommand's name, as typed after the program's name.
  virtual const char *name() const = 0;
  virtual const char *summary() const = 0;
  // Declares the options on the subcommand's own parser.
  virtual void configure(CLI::App &command) = 0;
  // Runs after a successful parse; returns the exit status. Failures throw (QNToolError); the
  // command line turns them into one line on stderr.
  virtual int run() = 0;
  // The exit status for a command line this subcommand cannot parse.
  virtual int usageErrorStatus() const { return 2; }

protected:
  // Refuses an empty value: one given on purpose (an unset shell variable, say) must not quietly
  // mean the default. The text says what was empty ("empty name").
  static CLI::Validator nonEmpty(std::string text) {
    return CLI::Validator(
        [text](const std::string &value) { return value.empty() ? text : std::string(); }, "");
  }
};
