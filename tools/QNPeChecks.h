// The checks of a Windows module's file, made by driftel itself from the file's bytes before any
// probe loads it: group "pe". They run on any machine, including one that cannot run the DLL.
// They sit in tools/, not validator/: validator/ is built into every probe, and a probe only
// runs once a loader has accepted the file, which is what these checks look at first.
#pragma once

#include "QNValidatorCheck.h"

#include <string>
#include <vector>

namespace QNPeChecks {

// pe.format, pe.exports, pe.imports, in that order.
const std::vector<QNValidatorCheck> &all();
// Those the include and exclude patterns select, as the probe's checks are selected.
std::vector<QNValidatorCheck> select(const std::vector<std::string> &include,
                                     const std::vector<std::string> &exclude);
// Whether the file is a Windows module ("MZ" at its start), which these checks are for.
bool applies(const std::filesystem::path &library);

} // namespace QNPeChecks
