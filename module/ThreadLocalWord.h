// One 32-bit word per thread, 0 when a thread first reads it. On Windows it sits in a TLS slot
// of our own, so the library needs neither the runtime's emulated TLS nor its locks.
#pragma once

#include <cstdint>

uint32_t threadLocalWord();
void setThreadLocalWord(uint32_t word);
