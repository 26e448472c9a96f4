// The library's two exports, as a host that links the module statically finds them.
#pragma once

#include "QNBoundary.h"

extern "C" {
int32_t QN_CDECL getModuleProperties(int32_t index, QNModuleProperties *props);
QNPlugin *QN_CDECL makeModule(int32_t index, int32_t type, qnaudioMasterCallback host,
                              void *host_reserved);
}
