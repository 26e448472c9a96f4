// Module texts (and file names) are bytes in whatever encoding their author's system used; the
// reports are UTF-8, and the XML and HTML ones must also be well formed. Well-formed UTF-8 stays
// as it is; every other byte is shown as the character of the same number (0xE9 as U+00E9), so
// its value stays visible.
#pragma once

#include <string>
#include <string_view>

namespace QNReportText {
// For JSON: the library escapes what JSON needs.
std::string json(std::string_view bytes);
// For XML 1.0 through a library that escapes markup: control characters XML cannot hold become
// their visible pictures (U+2400 + the byte), the two non-characters it forbids U+FFFD.
std::string xml(std::string_view bytes);
// For an HTML page written by hand: as for XML, with the markup characters escaped too.
std::string html(std::string_view bytes);
} // namespace QNReportText
