// A failure the command line reports as one line and a non-zero exit.
#pragma once

#include <stdexcept>
#include <string>

class QNToolError : public std::runtime_error {
public:
  explicit QNToolError(const std::string &message);
};
