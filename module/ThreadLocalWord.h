// One 32-bit word per thread, 0 when a thread first reads it. On Windows it sits in a TLS slot
// of our own, so the library needs neither the runtime's emulated TLS nor its locks.
#pragma once

#include <cstdint>

uint32_t threadLocalWord();
void setThreadLocalWord(uint32_t word);
// Gives the platform back what the word took, when the library is unloaded. On Windows that is
// the TLS slot: a process has about a thousand, and a host that loads and unloads the library
// would otherwise run out of them. Elsewhere the runtime manages the storage and this does
// nothing.
void releaseThreadLocalWord();
