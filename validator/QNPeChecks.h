// The checks of a Windows module's file, made from the file's bytes alone: group "pe". They need
// no host core and load nothing, so driftel runs them itself, before any probe starts, on any
// machine, including one that cannot run the DLL; a loader refuses a file that fails them before
// a probe could say anything.
#pragma once

#include "QNValidatorCheck.h"

#include <filesystem>
#include <vector>

namespace QNPeChecks {

// pe.format, pe.exports, pe.imports, in that order.
const std::vector<QNValidatorCheck> &all();
// Runs one of them: timed, named, and a failure for whatever it throws.
QNCheckResult run(const QNValidatorCheck &check, const QNCheckContext &context);
// Whether the file is a Windows module ("MZ" at its start), which these checks are for.
bool applies(const std::filesystem::path &library);

} // namespace QNPeChecks
