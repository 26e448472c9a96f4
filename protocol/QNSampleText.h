// A sample as its value and its bits, "0.1 (0x3DCCCCCD)", so NaN payloads show in messages: the
// checks' findings and the tool's comparisons name samples the same way.
#pragma once

#include <string>

std::string QNSampleText(float value);
