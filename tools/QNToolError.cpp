/*
 * Builds the one-line failure by handing its message to std::runtime_error.
 */
#include "QNToolError.h"

QNToolError::QNToolError(const std::string &message) : std::runtime_error(message) {}
