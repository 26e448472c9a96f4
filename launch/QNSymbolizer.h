// Names the places in a module's code that a finding gives as an address ("libx.so+0x1234",
// "x.dll+0x1234"): the author's own function, with its file and line where the library carries
// debug information, read by binutils' addr2line, which reads ELF and PE alike. Where the probe
// sent the stack behind an address, the name is that of the first frame of the author's code,
// past the C and C++ runtime's (an allocation made by std::vector inside the author's process
// routine names the process routine). Without debug information, symbols or addr2line, the
// finding keeps its addresses as they were.
#pragma once

#include "QNCheckResult.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class QNSymbolizer {
public:
  // One level of a place in the code: a function, or a function inlined into the next.
  struct Place {
    std::string function; // demangled; empty when unknown
    std::string file;     // empty when unknown
    unsigned line = 0;
  };

  // library: the module as the user named it, whose file holds its symbols.
  explicit QNSymbolizer(std::filesystem::path library);

  // Rewrites the addresses of the module's code in the result's reason, details and cause.
  void name(QNCheckResult &result);

  // Whether a place is the C or C++ runtime's or the compiler's, not the author's.
  static bool isRuntime(const Place &place);
  // Reads addr2line's answer for "-f -C -i -a" over several addresses: each address's places,
  // innermost first, by the address it gave.
  static std::map<uint64_t, std::vector<Place>> parseAnswer(const std::vector<std::string> &lines);

  // Reads nm's "-C --defined-only" list: each code symbol's address and name, by address.
  static std::map<uint64_t, std::string> parseSymbols(const std::vector<std::string> &lines);

private:
  // Whether a library (a path or a file name) is the module, its name compared without case as
  // Windows compares a DLL's.
  bool isModule(const std::string &file_name) const;
  // The places of each offset, looked up together in one addr2line run, kept for the next.
  void lookUp(const std::vector<uint64_t> &offsets);
  // The function an address lies in by the symbol table alone, for a library without debug
  // information whose format addr2line reads no names from (a PE DLL's symbol table).
  std::string symbolAt(uint64_t address);
  // A helper's lines, or none when it cannot run.
  std::vector<std::string> outputOf(const std::vector<std::string> &command);
  std::string replacement(const std::string &token, const std::vector<QNCodeFrame> &frames);
  std::string rewrite(const std::string &text, const std::vector<QNCallStack> &stacks);

  std::filesystem::path m_library;
  std::string m_file_name; // as an address names it, in lower case
  uint64_t m_base = 0;     // where the file's own addresses start (a PE image's base)
  bool m_usable = true;    // false once addr2line could not be run
  std::map<uint64_t, std::vector<Place>> m_places;
  std::map<uint64_t, std::string> m_symbols;
  bool m_symbols_read = false;
};
