// The headers of a Windows PE module, read from its bytes with no help from any loader, so
// driftel can judge a DLL on any machine before a probe tries to load it: its format, the names
// it exports and the DLLs it imports, read as the Windows loader reads them. Every offset is
// checked against the file; a damaged file gives a QNPeImage::Malformed with what is wrong, never a
// read outside the bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

class QNPeImage {
public:
  static constexpr uint16_t kMachineI386 = 0x014C;
  static constexpr uint16_t kPe32Magic = 0x010B;
  static constexpr uint16_t kPe32PlusMagic = 0x020B;

  class Malformed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

  // True when the bytes start as a Windows executable ("MZ").
  static bool looksLikePe(const std::vector<unsigned char> &bytes);
  // Reads the headers and tables; throws Malformed.
  static QNPeImage parse(const std::vector<unsigned char> &data);
  // The whole file (at most 256 MiB); throws Malformed when it cannot be read.
  static std::vector<unsigned char> readFile(const std::filesystem::path &path);

  uint16_t machine() const { return m_machine; }
  uint16_t optionalMagic() const { return m_optional_magic; }
  bool isDll() const { return (m_characteristics & 0x2000) != 0; }
  // Where the image asks to be loaded; its debug information names addresses from there.
  uint64_t imageBase() const { return m_image_base; }
  // "PE32 i386", "PE32+ machine 0x8664", ...
  std::string formatName() const;
  // Exported names, in the table's order; no ordinal-only exports.
  const std::vector<std::string> &exports() const { return m_exports; }
  // Exported names whose address is a forwarder into another DLL ("OTHER.name"), not code here.
  const std::vector<std::string> &forwardedExports() const { return m_forwarded; }
  // Whether the names are in ascending byte order, as the loader's binary search needs them.
  bool exportsSorted() const;
  // Imported DLL names as the file spells them, in the table's order, up to the descriptor at
  // which the loader stops (a zero name or a zero first thunk).
  const std::vector<std::string> &importedDlls() const { return m_imported_dlls; }
  // DLLs loaded on first use (the delay-load table), as the file spells them.
  const std::vector<std::string> &delayLoadedDlls() const { return m_delay_loaded_dlls; }

private:
  uint16_t m_machine = 0;
  uint16_t m_characteristics = 0;
  uint16_t m_optional_magic = 0;
  uint64_t m_image_base = 0;
  std::vector<std::string> m_exports;
  std::vector<std::string> m_forwarded;
  std::vector<std::string> m_imported_dlls;
  std::vector<std::string> m_delay_loaded_dlls;
};
