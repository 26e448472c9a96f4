/*
 * Reads a PE file's headers and tables from a byte vector held in memory. readFile loads the file,
 * and parse checks the "MZ" and "PE\0\0" signatures, reads the COFF and optional headers, builds a
 * section list, then walks the export, import and delay-load directories. Every read goes through
 * Bytes, which throws Malformed when an offset and size do not fit in the vector. Every relative
 * address becomes a file offset through fileOffset, which throws when no section's raw data holds
 * it. Counts and name lengths are capped, so a damaged table ends in Malformed rather than a long
 * loop.
 */
#include "QNPeImage.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

// 256 << 20 is 268435456 bytes; readFile throws once its total passes this.
constexpr size_t kMaxFileBytes = size_t{256} << 20;
// Generous bounds on tables a sound file keeps small, so a damaged count cannot make the
// reader loop for long.
constexpr uint32_t kMaxNames = 65536;
// Caps the descriptors walked in both the import and the delay-load directory: reaching index 4096
// without a terminator throws.
constexpr uint32_t kMaxImports = 4096;
// The check in text runs before each append, so a name of exactly 4096 bytes is accepted; a 4097th
// non-NUL byte throws "has no end".
constexpr size_t kMaxNameLength = 4096;
// A delay-load descriptor whose attributes lack this bit holds addresses, not relative ones.
constexpr uint32_t kDelayRvaBased = 1;

// One section-table entry, in the field order fileOffset uses; parse fills it from the entry's
// bytes at 12, 8, 20 and 16.
struct Section {
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_offset;
  uint32_t raw_size;
};

// Bounds-checked little-endian reads over a vector it only refers to, so the vector must outlive
// it.
class Bytes {
public:
  explicit Bytes(const std::vector<unsigned char> &bytes) : m_bytes(bytes) {}

  void require(uint64_t offset, uint64_t size, const char *what) const {
    // Offset is checked first, so the subtraction cannot wrap and offset + size is never formed:
    // in a 100-byte file, offset 98 with size 4 fails because 4 > 2.
    if (offset > m_bytes.size() || size > m_bytes.size() - offset) {
      throw QNPeImage::Malformed(std::string(what) + " lies beyond the end of the file");
    }
  }
  uint16_t u16(uint64_t offset, const char *what) const {
    require(offset, 2, what);
    const auto at = static_cast<size_t>(offset);
    // Lowest byte first: bytes 0x4C 0x01 give 0x014C.
    return static_cast<uint16_t>(m_bytes[at] | (m_bytes[at + 1] << 8));
  }
  uint32_t u32(uint64_t offset, const char *what) const {
    require(offset, 4, what);
    const auto at = static_cast<size_t>(offset);
    return static_cast<uint32_t>(m_bytes[at]) | static_cast<uint32_t>(m_bytes[at + 1]) << 8 |
           static_cast<uint32_t>(m_bytes[at + 2]) << 16 |
           static_cast<uint32_t>(m_bytes[at + 3]) << 24;
  }
  uint64_t u64(uint64_t offset, const char *what) const {
    // Two 32-bit reads, low half first, each with its own bounds check.
    return uint64_t{u32(offset, what)} | uint64_t{u32(offset + 4, what)} << 32;
  }
  // A NUL-terminated name within the file.
  std::string text(uint64_t offset, const char *what) const {
    // The first byte must lie in the file; a name that runs to the end of the file without a NUL
    // also throws below.
    require(offset, 1, what);
    std::string result;
    for (auto at = static_cast<size_t>(offset); at < m_bytes.size(); ++at) {
      if (m_bytes[at] == 0) {
        return result;
      }
      if (result.size() == kMaxNameLength) {
        break;
      }
      result += static_cast<char>(m_bytes[at]);
    }
    throw QNPeImage::Malformed(std::string(what) + " has no end");
  }

private:
  const std::vector<unsigned char> &m_bytes;
};

// The file offset of an address relative to the image base, through the section that holds it.
uint64_t fileOffset(const std::vector<Section> &sections, uint32_t rva, const char *what) {
  for (const Section &section : sections) {
    // The larger of the two sizes lets an address in a section's zero-filled tail match here, so
    // the tail case below can reject it.
    const uint32_t extent = std::max(section.virtual_size, section.raw_size);
    // The subtraction follows the >= test, so it cannot wrap.
    if (rva >= section.virtual_address && rva - section.virtual_address < extent) {
      const uint32_t within = rva - section.virtual_address;
      if (within >= section.raw_size) {
        // Breaking rather than continuing means a later section is never tried for this address.
        break; // in the zero-filled tail, not in the file
      }
      return uint64_t{section.raw_offset} + within;
    }
  }
  // snprintf cuts a longer message at 96 bytes rather than writing past the buffer.
  char text[96];
  std::snprintf(text, sizeof text, "%s (address 0x%08X) lies in no section of the file", what,
                static_cast<unsigned>(rva));
  throw QNPeImage::Malformed(text);
}

} // namespace

bool QNPeImage::looksLikePe(const std::vector<unsigned char> &bytes) {
  return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

std::vector<unsigned char> QNPeImage::readFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw Malformed("cannot read '" + path.string() + "'");
  }
  std::vector<unsigned char> bytes;
  char chunk[65536];
  // A last partial chunk makes read fail but leaves gcount above zero, so the loop runs once more
  // to keep it; the next read gives gcount 0 and ends the loop.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    // Checked after each chunk, so up to 64 KiB past the cap may be held before the throw.
    if (bytes.size() > kMaxFileBytes) {
      throw Malformed("'" + path.string() + "' is larger than any module library");
    }
  }
  return bytes;
}

QNPeImage QNPeImage::parse(const std::vector<unsigned char> &data) {
  const Bytes bytes(data);
  if (!looksLikePe(data)) {
    throw Malformed("no \"MZ\" at the start: not a Windows module");
  }
  const uint32_t pe = bytes.u32(0x3C, "the PE header's offset");
  // 24 bytes covers the 4-byte signature and the 20-byte COFF header, so the signature bytes
  // compared next are in range.
  bytes.require(pe, 24, "the PE header");
  if (data[pe] != 'P' || data[pe + 1] != 'E' || data[pe + 2] != 0 || data[pe + 3] != 0) {
    throw Malformed("no \"PE\\0\\0\" signature where the DOS header points");
  }
  QNPeImage image;
  // COFF fields from here: section count at +2, optional header size at +16, characteristics at
  // +18.
  const uint64_t coff = uint64_t{pe} + 4;
  image.m_machine = bytes.u16(coff, "the machine field");
  const uint16_t section_count = bytes.u16(coff + 2, "the section count");
  const uint16_t optional_size = bytes.u16(coff + 16, "the optional header's size");
  image.m_characteristics = bytes.u16(coff + 18, "the characteristics");
  const uint64_t optional = coff + 20;
  image.m_optional_magic = bytes.u16(optional, "the optional header");
  if (image.m_optional_magic != kPe32Magic && image.m_optional_magic != kPe32PlusMagic) {
    char text[64];
    std::snprintf(text, sizeof text, "unknown optional header magic 0x%04X",
                  static_cast<unsigned>(image.m_optional_magic));
    throw Malformed(text);
  }
  // The PE32 image base is 4 bytes at +28; the PE32+ one is 8 bytes at +24.
  image.m_image_base = image.m_optional_magic == kPe32Magic
                           ? bytes.u32(optional + 28, "the image base")
                           : bytes.u64(optional + 24, "the image base");
  // The data directories: after 96 bytes of PE32 fields, 112 of PE32+.
  const uint64_t directories = optional + (image.m_optional_magic == kPe32Magic ? 96 : 112);
  // The directory count is the field just before the first directory.
  const uint32_t directory_count = bytes.u32(directories - 4, "the number of data directories");
  // Gives {0, 0}, which callers treat as absent, when the index is past the count or its 8 bytes
  // end beyond the declared optional header. With a 224-byte PE32 header, entry 13 ends at 96 +
  // 112 = 208, so it is read.
  const auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
    if (index >= directory_count ||
        directories + 8 * (uint64_t{index} + 1) > optional + optional_size) {
      return {0, 0};
    }
    return {bytes.u32(directories + 8 * uint64_t{index}, "a data directory"),
            bytes.u32(directories + 8 * uint64_t{index} + 4, "a data directory")};
  };

  std::vector<Section> sections;
  // The section table follows the optional header at its declared size, not at a size implied by
  // the magic.
  const uint64_t table = optional + optional_size;
  // The whole table, 40 bytes per entry, is checked before any entry is read.
  bytes.require(table, uint64_t{section_count} * 40, "the section table");
  for (uint16_t i = 0; i < section_count; ++i) {
    const uint64_t entry = table + uint64_t{i} * 40;
    sections.push_back({bytes.u32(entry + 12, "a section"), bytes.u32(entry + 8, "a section"),
                        bytes.u32(entry + 20, "a section"), bytes.u32(entry + 16, "a section")});
  }

  if (const auto [rva, size] = directory(0); rva != 0 && size != 0) {
    const uint64_t at = fileOffset(sections, rva, "the export directory");
    bytes.require(at, 40, "the export directory");
    // Export directory fields: function count at 20, name count at 24, then the address, name and
    // ordinal tables' addresses at 28, 32 and 36.
    const uint32_t function_count = bytes.u32(at + 20, "the export directory");
    const uint32_t name_count = bytes.u32(at + 24, "the export directory");
    const uint32_t functions_rva = bytes.u32(at + 28, "the export directory");
    const uint32_t names_rva = bytes.u32(at + 32, "the export directory");
    const uint32_t ordinals_rva = bytes.u32(at + 36, "the export directory");
    // Checked before any table is read, so a huge count fails at once.
    if (name_count > kMaxNames) {
      throw Malformed("the export directory claims " + std::to_string(name_count) + " names");
    }
    // The tables are resolved only when there are names, so a directory with functions but no
    // names adds no exports.
    if (name_count > 0) {
      const uint64_t names = fileOffset(sections, names_rva, "the export name table");
      const uint64_t ordinals = fileOffset(sections, ordinals_rva, "the export ordinal table");
      const uint64_t functions = fileOffset(sections, functions_rva, "the export address table");
      for (uint32_t i = 0; i < name_count; ++i) {
        const uint32_t name_rva = bytes.u32(names + 4 * uint64_t{i}, "the export name table");
        std::string name =
            bytes.text(fileOffset(sections, name_rva, "an export's name"), "an export's name");
        // Two bytes per entry; the ordinal indexes the address table directly. For example, with
        // function_count 3, an ordinal of 3 throws below.
        const uint16_t ordinal = bytes.u16(ordinals + 2 * uint64_t{i}, "the export ordinal table");
        if (ordinal >= function_count) {
          throw Malformed("the export '" + name + "' has no address");
        }
        // An address inside the export directory is no code: it names another DLL's export.
        const uint32_t address =
            bytes.u32(functions + 4 * uint64_t{ordinal}, "the export address table");
        // With the directory at 0x5000 and size 0x200, address 0x5150 is forwarded. The
        // subtraction form avoids overflowing rva + size.
        if (address >= rva && address - rva < size) {
          image.m_forwarded.push_back(name);
        }
        // Forwarded names stay in the export list as well.
        image.m_exports.push_back(std::move(name));
      }
    }
  }

  // Import descriptors are 20 bytes each, with the name address at +12 and the first thunk at +16.
  if (const auto [rva, size] = directory(1); rva != 0 && size != 0) {
    uint64_t at = fileOffset(sections, rva, "the import directory");
    for (uint32_t i = 0;; ++i, at += 20) {
      if (i == kMaxImports) {
        throw Malformed("the import directory has no end");
      }
      bytes.require(at, 20, "the import directory");
      const uint32_t name_rva = bytes.u32(at + 12, "an import descriptor");
      const uint32_t thunks = bytes.u32(at + 16, "an import descriptor");
      if (name_rva == 0 || thunks == 0) {
        break; // where the loader stops: a descriptor without a name or a first thunk
      }
      image.m_imported_dlls.push_back(bytes.text(
          fileOffset(sections, name_rva, "an imported DLL's name"), "an imported DLL's name"));
    }
  }

  // Delay-load descriptors are 32 bytes each, with the attributes at +0 and the name address at
  // +4.
  if (const auto [rva, size] = directory(13); rva != 0 && size != 0) {
    // Old linkers wrote addresses where newer ones write relative addresses; the attributes say.
    const uint32_t image_base =
        image.m_optional_magic == kPe32Magic ? static_cast<uint32_t>(image.m_image_base) : 0;
    uint64_t at = fileOffset(sections, rva, "the delay-load directory");
    for (uint32_t i = 0;; ++i, at += 32) {
      if (i == kMaxImports) {
        throw Malformed("the delay-load directory has no end");
      }
      bytes.require(at, 32, "the delay-load directory");
      const uint32_t attributes = bytes.u32(at, "a delay-load descriptor");
      uint32_t name_rva = bytes.u32(at + 4, "a delay-load descriptor");
      if (name_rva == 0) {
        break;
      }
      if ((attributes & kDelayRvaBased) == 0) {
        // For example, base 0x10000000 and name 0x10003000 give 0x3000.
        name_rva -= image_base;
      }
      image.m_delay_loaded_dlls.push_back(
          bytes.text(fileOffset(sections, name_rva, "a delay-loaded DLL's name"),
                     "a delay-loaded DLL's name"));
    }
  }
  return image;
}

bool QNPeImage::exportsSorted() const {
  // std::string compares bytes as unsigned, as the loader does: "_x" sorts after "Z".
  return std::is_sorted(m_exports.begin(), m_exports.end());
}

std::string QNPeImage::formatName() const {
  const char *format = m_optional_magic == kPe32Magic ? "PE32" : "PE32+";
  // Other machines print their number: a PE32+ for 0x8664 gives "PE32+ for machine 0x8664". Any
  // magic other than PE32 prints as PE32+, and parse accepts only those two.
  if (m_machine == kMachineI386) {
    return std::string(format) + " i386";
  }
  char text[48];
  std::snprintf(text, sizeof text, "%s for machine 0x%04X", format,
                static_cast<unsigned>(m_machine));
  return text;
}
