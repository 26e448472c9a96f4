/* Compiles only if the boundary header is plain C11. */
#include "QNBoundary.h"

size_t boundaryRecordSizes(void);

size_t boundaryRecordSizes(void) {
  return sizeof(QNPlugin) + sizeof(QNModuleProperties) + sizeof(QNPinProperties) + sizeof(QNEvent);
}
