// Failures the command line reports as one line and a non-zero exit.
#pragma once

#include <stdexcept>
#include <string>

class QNToolError : public std::runtime_error {
public:
  explicit QNToolError(const std::string &message);
};

// A command line that cannot mean anything: the subcommand's usage status (2 for render).
class QNUsageError : public QNToolError {
public:
  explicit QNUsageError(const std::string &message);
};
