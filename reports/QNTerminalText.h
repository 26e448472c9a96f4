// Text that came from a module (its name, its pins' names, a check's reason quoting them) made
// safe to print: a module's bytes must not drive the terminal that shows the report (clear it,
// move the cursor, retitle the window, hide the lines before them).
#pragma once

#include <string>
#include <string_view>

// Every control byte (0x00 to 0x1F and 0x7F, escape included) as "\xNN"; every other byte as it
// is, so texts in a legacy code page keep their bytes.
std::string QNTerminalText(std::string_view text);
