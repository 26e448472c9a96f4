/*
 * Both constructors pass the message up unchanged, so what() returns it.
 */
#include "QNToolError.h"

QNToolError::QNToolError(const std::string &message) : std::runtime_error(message) {}

QNUsageError::QNUsageError(const std::string &message) : QNToolError(message) {}
