#include "QNHostError.h"

QNHostError::QNHostError(QNHostErrorKind kind, const std::string &message)
    : std::runtime_error(message), m_kind(kind) {}
