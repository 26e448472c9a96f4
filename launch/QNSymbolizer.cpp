#include "QNSymbolizer.h"

#include "QNPeImage.h"
#include "QNProbeProcess.h"
#include "QNToolError.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <regex>
#include <set>

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<uint64_t> hexNumber(std::string_view text) {
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// An address as findings write it: a library's file name, "+0x", the offset.
const std::regex &addressPattern() {
  static const std::regex pattern(R"(([^\s()'",;]+)\+0x([0-9a-fA-F]+))");
  return pattern;
}

// What the dynamic loader's lookup said of the same address; the name given here replaces it.
const std::regex &loaderNamePattern() {
  static const std::regex pattern(R"(^ \(in [^)]*\))");
  return pattern;
}

} // namespace

QNSymbolizer::QNSymbolizer(std::filesystem::path library)
    : m_library(std::move(library)),
      m_file_name(lowered(QNCodeFrame::fileNameOf(m_library.string()))) {
  try {
    const auto bytes = QNPeImage::readFile(m_library);
    if (QNPeImage::looksLikePe(bytes)) {
      m_base = QNPeImage::parse(bytes).imageBase();
    }
  } catch (const QNPeImage::Malformed &) {
    m_usable = false; // no file to read names from
  }
}

bool QNSymbolizer::isModule(const std::string &file_name) const {
  return lowered(QNCodeFrame::fileNameOf(file_name)) == m_file_name;
}

bool QNSymbolizer::isRuntime(const Place &place) {
  if (place.function.empty()) {
    return true;
  }
  static const char *const kRuntimePrefixes[] = {
      "std::",    "__gnu_cxx::", "__cxxabiv1::", "operator new", "operator delete", "__cxa_",
      "_Unwind_", "__libc_",     "__mingw",      "__chkstk",     "__gxx_",          "__emutls",
      "__gthr",   "pthread_",    "__pthread",    "__wrap_",      "__real_",
  };
  for (const char *prefix : kRuntimePrefixes) {
    if (place.function.starts_with(prefix)) {
      return true;
    }
  }
  // The C library's allocation functions, by their whole names.
  static const char *const kRuntimeFunctions[] = {
      "malloc", "calloc", "realloc", "free", "_alloca", "_aligned_malloc", "_aligned_free"};
  for (const char *function : kRuntimeFunctions) {
    if (place.function == function || place.function.starts_with(std::string(function) + "(")) {
      return true;
    }
  }
  // The C++ library's headers and the runtime's own sources: their code is inlined into or
  // linked with the module, but is not what its author wrote.
  static const char *const kRuntimeFiles[] = {
      "/include/c++/",   "/libstdc++-v3/", "/libsupc++/",   "/libgcc/",
      "/mingw-w64-crt/", "/usr/include/",  "/winpthreads/", "/bits/",
  };
  for (const char *file : kRuntimeFiles) {
    if (place.file.find(file) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::map<uint64_t, std::vector<QNSymbolizer::Place>>
QNSymbolizer::parseAnswer(const std::vector<std::string> &lines) {
  std::map<uint64_t, std::vector<Place>> answer;
  std::vector<Place> *current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    if (line.starts_with("0x")) {
      if (const auto address = hexNumber(line)) {
        current = &answer[*address];
        continue;
      }
    }
    if (current == nullptr || i + 1 >= lines.size()) {
      continue;
    }
    // A function's line, then its place's: "file:line", "file:line (discriminator 2)", "??:0".
    Place place;
    place.function = line == "??" ? "" : line;
    std::string where = lines[++i];
    if (const size_t extra = where.find(" ("); extra != std::string::npos) {
      where.resize(extra);
    }
    const size_t colon = where.rfind(':');
    if (colon != std::string::npos && where.compare(0, colon, "??") != 0) {
      place.file = where.substr(0, colon);
      unsigned number = 0;
      const auto [end, error] =
          std::from_chars(where.data() + colon + 1, where.data() + where.size(), number);
      place.line = error == std::errc() && end == where.data() + where.size() ? number : 0;
    }
    current->push_back(std::move(place));
  }
  return answer;
}

void QNSymbolizer::lookUp(const std::vector<uint64_t> &offsets) {
  std::set<uint64_t> wanted;
  for (const uint64_t offset : offsets) {
    if (!m_places.contains(offset)) {
      wanted.insert(offset);
    }
  }
  if (!m_usable || wanted.empty()) {
    return;
  }
  std::vector<std::string> command{"addr2line", "-f", "-C", "-i", "-a", "-e", m_library.string()};
  for (const uint64_t offset : wanted) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, m_base + offset, 16);
    (void)error;
    command.push_back("0x" + std::string(text, end));
    m_places[offset]; // known, if only as unknown: asked once
  }
  for (auto &[address, places] : parseAnswer(outputOf(command))) {
    if (address >= m_base && wanted.contains(address - m_base)) {
      const bool named = std::any_of(places.begin(), places.end(),
                                     [](const Place &place) { return !place.function.empty(); });
      if (named) {
        m_places[address - m_base] = std::move(places);
      } else if (std::string symbol = symbolAt(address); !symbol.empty()) {
        m_places[address - m_base] = {Place{std::move(symbol), "", 0}};
      }
    }
  }
}

std::vector<std::string> QNSymbolizer::outputOf(const std::vector<std::string> &command) {
  // Its complaints about a library's debug information are its own, not the user's business.
  std::vector<std::string> words{"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<std::string> lines;
  try {
    QNProbeProcess process({words});
    const auto deadline = QNProbeProcess::Clock::now() + std::chrono::seconds(20);
    while (const auto line = process.readLine(deadline)) {
      lines.push_back(*line);
    }
    (void)process.finish(deadline);
  } catch (const QNToolError &) {
    m_usable = false; // no binutils here: the addresses stay as they are
    return {};
  } catch (const QNProbeProcess::Timeout &) {
    m_usable = false;
    return {};
  }
  return lines;
}

std::map<uint64_t, std::string> QNSymbolizer::parseSymbols(const std::vector<std::string> &lines) {
  std::map<uint64_t, std::string> symbols;
  for (const std::string &line : lines) {
    // "6a0814b0 t (anonymous namespace)::writeThroughNull()"
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.size() < space + 4 || line[space + 2] != ' ') {
      continue;
    }
    const char type = line[space + 1];
    const std::string name = line.substr(space + 3);
    const auto address = hexNumber(line.substr(0, space));
    // Code only, and no section or file names the table also lists.
    if (!address || (type != 't' && type != 'T' && type != 'W' && type != 'w') || name.empty() ||
        name.front() == '.') {
      continue;
    }
    symbols.emplace(*address, name);
  }
  return symbols;
}

std::string QNSymbolizer::symbolAt(uint64_t address) {
  if (!m_symbols_read) {
    m_symbols_read = true;
    m_symbols = parseSymbols(outputOf({"nm", "-C", "--defined-only", m_library.string()}));
  }
  auto after = m_symbols.upper_bound(address);
  if (after == m_symbols.begin()) {
    return {};
  }
  return std::prev(after)->second;
}

std::string QNSymbolizer::replacement(const std::string &token,
                                      const std::vector<QNCodeFrame> &frames) {
  // The author's frame: the first place, inlined ones included, that is not the runtime's.
  for (const QNCodeFrame &frame : frames) {
    for (const Place &place : m_places[frame.offset]) {
      if (isRuntime(place)) {
        continue;
      }
      std::string text = place.function + " (";
      if (!place.file.empty() && place.line != 0) {
        text += place.file + ":" + std::to_string(place.line) + ", ";
      }
      return text + token + ")";
    }
  }
  return token;
}

std::string QNSymbolizer::rewrite(const std::string &text, const std::vector<QNCallStack> &stacks) {
  std::string result;
  auto from = text.cbegin();
  for (std::sregex_iterator match(text.begin(), text.end(), addressPattern()), end; match != end;
       ++match) {
    const std::string token = match->str(0);
    std::vector<QNCodeFrame> frames;
    for (const QNCallStack &stack : stacks) {
      if (stack.token == token) {
        for (const QNCodeFrame &frame : stack.frames) {
          if (isModule(frame.library)) {
            frames.push_back(frame);
          }
        }
        break;
      }
    }
    if (frames.empty() && isModule(match->str(1))) {
      if (const auto offset = hexNumber(match->str(2))) {
        frames.push_back({m_library.string(), *offset});
      }
    }
    result.append(from, match->prefix().second);
    from = match->suffix().first;
    const std::string named = frames.empty() ? token : replacement(token, frames);
    result += named;
    std::smatch loader_name;
    if (named != token && std::regex_search(from, text.cend(), loader_name, loaderNamePattern())) {
      from = loader_name.suffix().first;
    }
  }
  result.append(from, text.cend());
  return result;
}

void QNSymbolizer::name(QNCheckResult &result) {
  std::vector<std::string *> texts{&result.reason};
  for (std::string &detail : result.details) {
    texts.push_back(&detail);
  }
  if (result.cause) {
    texts.push_back(&result.cause->headline);
  }
  // Every offset any text needs, asked in one run.
  std::vector<uint64_t> offsets;
  for (const QNCallStack &stack : result.stacks) {
    for (const QNCodeFrame &frame : stack.frames) {
      offsets.push_back(frame.offset);
    }
  }
  for (const std::string *text : texts) {
    for (std::sregex_iterator match(text->begin(), text->end(), addressPattern()), end;
         match != end; ++match) {
      if (isModule(match->str(1))) {
        if (const auto offset = hexNumber(match->str(2))) {
          offsets.push_back(*offset);
        }
      }
    }
  }
  if (offsets.empty()) {
    return;
  }
  lookUp(offsets);
  for (std::string *text : texts) {
    *text = rewrite(*text, result.stacks);
  }
}
