// driftel's checks of a Windows module's file, on the built driftel.dll and on copies of it with
// one fault put in by patching bytes: each fault is caught by the check meant for it, and the
// reader never reads outside a damaged file.
#include "QNPeChecks.h"
#include "QNPeImage.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each test that uses this file first checks that it exists and skips when the win32 preset has
// not built it, so an unbuilt DLL never turns into a failure.
const std::filesystem::path kDll =
    std::filesystem::path(DRIFTEL_WIN32_BUILD_DIR) / "module/driftel.dll";

// Each call reads the file again, so every fault's patch starts from unpatched bytes and patches
// never pile up across cases.
std::vector<unsigned char> dllBytes() { return QNPeImage::readFile(kDll); }

// Reads the DOS header's 32-bit field at 0x3C, the file offset of the "PE\0\0" signature, in host
// byte order; the caller must pass at least 0x40 bytes.
uint32_t peOffset(const std::vector<unsigned char> &bytes) {
  uint32_t offset = 0;
  std::memcpy(&offset, bytes.data() + 0x3C, 4);
  return offset;
}

// Replaces every occurrence of from (with its NUL) by to, of the same length.
void replaceName(std::vector<unsigned char> &bytes, const std::string &from,
                 const std::string &to) {
  // Equal lengths keep every later file offset where it was and keep the write inside the old
  // string's bytes.
  ASSERT_EQ(from.size(), to.size());
  // Matching the trailing NUL too means a longer string that merely starts with from is left as it
  // is.
  const std::string needle = from + '\0';
  int replaced = 0;
  for (auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
       at != bytes.end(); at = std::search(at + 1, bytes.end(), needle.begin(), needle.end())) {
    std::copy(to.begin(), to.end(), at);
    ++replaced;
  }
  // A name missing from the DLL fails the test, so a fault case cannot quietly run on an unpatched
  // copy.
  ASSERT_GT(replaced, 0) << from << " is not in the DLL";
}

// The caller must keep at + 4 within bytes; the value is read in host byte order, as PE fields are
// stored on little-endian machines.
uint32_t read32(const std::vector<unsigned char> &bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

void write32(std::vector<unsigned char> &bytes, size_t at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

// The image as the tests patch it: sections, data directories, and addresses to file offsets.
struct Layout {
  size_t sections = 0;
  uint16_t section_count = 0;
  size_t directories = 0;

  explicit Layout(const std::vector<unsigned char> &bytes) {
    // coff is just past the 4-byte signature: the section count is at +2 and the optional header's
    // size at +16 of the 20-byte file header.
    const size_t coff = peOffset(bytes) + 4;
    section_count = static_cast<uint16_t>(bytes[coff + 2] | bytes[coff + 3] << 8);
    const size_t optional_size = static_cast<size_t>(bytes[coff + 16] | bytes[coff + 17] << 8);
    // Data directories start 96 bytes into a PE32 optional header, which is the layout of this
    // 32-bit DLL.
    directories = coff + 20 + 96;
    sections = coff + 20 + optional_size;
  }
  // Each directory entry is 8 bytes, an address and then a size; the tests use index 0 (exports),
  // 1 (imports) and 13 (delay-load imports).
  size_t directory(size_t index) const { return directories + 8 * index; }
  // Maps an address relative to the image to a file offset through the 40-byte section headers.
  // For example, a section at address 0x1000 with raw data at 0x400 maps 0x1234 to 0x634. Writing
  // the test as rva - start avoids overflowing start + size.
  size_t offset(const std::vector<unsigned char> &bytes, uint32_t rva) const {
    for (uint16_t i = 0; i < section_count; ++i) {
      const size_t entry = sections + 40 * size_t{i};
      const uint32_t start = read32(bytes, entry + 12);
      if (rva >= start && rva - start < read32(bytes, entry + 16)) {
        return read32(bytes, entry + 20) + (rva - start);
      }
    }
    // A miss records a failure but still returns, so the patch lambda can finish and the test
    // reports every failure.
    ADD_FAILURE() << "address " << rva << " is in no section";
    return 0;
  }
  // Writes data into the zero padding at the end of a section, made part of the image, and
  // returns its address.
  uint32_t writeInSlack(std::vector<unsigned char> &bytes, const std::string &data) const {
    // Takes the first section whose raw data holds the virtual size rounded up to 16, plus the
    // data, plus 64 bytes. For example, a virtual size of 0x123 gives used = 0x130, and 30 bytes
    // of data then need a raw size of at least 398. Growing the virtual size maps the bytes into
    // the image, and a second call lands after the first.
    for (uint16_t i = 0; i < section_count; ++i) {
      const size_t entry = sections + 40 * size_t{i};
      const uint32_t virtual_size = read32(bytes, entry + 8);
      const uint32_t raw_size = read32(bytes, entry + 16);
      const uint32_t used = (virtual_size + 15) & ~15u;
      if (used + data.size() + 64 <= raw_size) {
        const size_t at = read32(bytes, entry + 20) + used;
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        write32(bytes, entry + 8, static_cast<uint32_t>(used + data.size() + 64));
        return read32(bytes, entry + 12) + used;
      }
    }
    ADD_FAILURE() << "no section has room";
    return 0;
  }
};

// The file offset of the index-th import descriptor.
size_t importDescriptor(const std::vector<unsigned char> &bytes, size_t index) {
  // Each import descriptor is 20 bytes, with the name's address at +12 and the first thunk's
  // address at +16.
  const Layout layout(bytes);
  return layout.offset(bytes, read32(bytes, layout.directory(1))) + 20 * index;
}

// A delay-load table of one DLL, written where the image has room.
void delayLoad(std::vector<unsigned char> &bytes, const std::string &dll) {
  const Layout layout(bytes);
  // Both writes go through writeInSlack, so the descriptors are placed after the name rather than
  // over it.
  const uint32_t name = layout.writeInSlack(bytes, dll + std::string(16, '\0'));
  // Two 32-byte descriptors: the first names the DLL and the second stays all zero to end the
  // table. The directory size written below covers only the first.
  std::string descriptors(64, '\0');
  descriptors[0] = 1; // addresses relative to the image base
  std::memcpy(descriptors.data() + 4, &name, 4);
  write32(bytes, layout.directory(13), layout.writeInSlack(bytes, descriptors));
  write32(bytes, layout.directory(13) + 4, 32);
}

// The export directory's tables: name addresses, ordinals, function addresses.
struct ExportTables {
  uint32_t rva = 0;
  size_t names = 0;
  size_t ordinals = 0;
  size_t functions = 0;
  explicit ExportTables(const std::vector<unsigned char> &bytes) {
    const Layout layout(bytes);
    rva = read32(bytes, layout.directory(0));
    const size_t at = layout.offset(bytes, rva);
    // The export directory holds the address of the function table at +28, of the name table at
    // +32 and of the ordinal table at +36. Names are 4-byte addresses and ordinals are 2-byte
    // indexes into the function table.
    functions = layout.offset(bytes, read32(bytes, at + 28));
    names = layout.offset(bytes, read32(bytes, at + 32));
    ordinals = layout.offset(bytes, read32(bytes, at + 36));
  }
};

struct Verdicts {
  std::string format, exports, imports;
  std::string reasons;
};

// Writes the bytes to module.dll in the scratch folder, then runs the checks in
// QNPeChecks::all()'s order. The first result fills format, the second exports and the third
// imports.
Verdicts judge(const ScratchFolder &folder, const std::vector<unsigned char> &bytes) {
  const auto path = folder.path() / "module.dll";
  // The temporary stream is flushed and closed at the end of this statement, before any check
  // opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  Verdicts verdicts;
  std::string *slots[] = {&verdicts.format, &verdicts.exports, &verdicts.imports};
  size_t i = 0;
  for (const QNValidatorCheck &check : QNPeChecks::all()) {
    const QNCheckResult result = check.run({path, 0});
    *slots[i++] = statusName(result.status);
    // Reasons and their details form the text that tests search for each fault's expected words.
    verdicts.reasons += std::string(check.name) + ": " + result.reason + "\n";
    for (const std::string &detail : result.details) {
      verdicts.reasons += "  " + detail + "\n";
    }
  }
  return verdicts;
}

struct PeFault {
  std::string name;
  std::function<void(std::vector<unsigned char> &)> patch;
  std::string format, exports, imports;
  // Words that must appear somewhere in judge's reasons text for this fault.
  std::string says;
};

void PrintTo(const PeFault &fault, std::ostream *out) { *out << fault.name; }

class PeChecks : public testing::TestWithParam<PeFault> {};

TEST(PeChecksOfTheDll, TheBuiltDllPassesAndItsImportsAreListed) {
  if (!std::filesystem::is_regular_file(kDll)) {
    GTEST_SKIP() << "the win32 preset is not built (" << kDll << ")";
  }
  const ScratchFolder folder;
  const Verdicts verdicts = judge(folder, dllBytes());
  EXPECT_EQ(verdicts.format, "pass") << verdicts.reasons;
  EXPECT_EQ(verdicts.exports, "pass") << verdicts.reasons;
  EXPECT_EQ(verdicts.imports, "pass") << verdicts.reasons;
  // The reasons text lists the names in file order, so these strings also fix their order.
  EXPECT_NE(verdicts.reasons.find("imports: KERNEL32.dll, msvcrt.dll"), std::string::npos)
      << verdicts.reasons;
  EXPECT_NE(verdicts.reasons.find("exports: getModuleProperties, makeModule"), std::string::npos)
      << verdicts.reasons;
}

TEST_P(PeChecks, EachFaultIsCaughtByItsCheck) {
  if (!std::filesystem::is_regular_file(kDll)) {
    GTEST_SKIP() << "the win32 preset is not built (" << kDll << ")";
  }
  const PeFault &fault = GetParam();
  std::vector<unsigned char> bytes = dllBytes();
  fault.patch(bytes);
  const ScratchFolder folder;
  const Verdicts verdicts = judge(folder, bytes);
  EXPECT_EQ(verdicts.format, fault.format) << verdicts.reasons;
  EXPECT_EQ(verdicts.exports, fault.exports) << verdicts.reasons;
  EXPECT_EQ(verdicts.imports, fault.imports) << verdicts.reasons;
  EXPECT_NE(verdicts.reasons.find(fault.says), std::string::npos) << verdicts.reasons;
}

// The name generator turns each fault's name into the test's name, so names must be unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    PatchedCopies, PeChecks,
    testing::Values(
        PeFault{"machine_x86_64",
                [](auto &b) {
                  // The machine field is the first field after the signature and is stored low
                  // byte first, so 0x8664 is written as 0x64 then 0x86.
                  b[peOffset(b) + 4] = 0x64;
                  b[peOffset(b) + 5] = 0x86;
                },
                "fail", "pass", "pass", "PE32 for machine 0x8664"},
        PeFault{"not_a_dll", [](auto &b) { b[peOffset(b) + 23] &= 0xDF; }, "fail", "pass", "pass",
                "not a DLL"},
        PeFault{"export_renamed", [](auto &b) { replaceName(b, "makeModule", "makeModulX"); },
                "pass", "fail", "pass", "no export makeModule"},
        PeFault{"compiler_runtime_import",
                [](auto &b) { replaceName(b, "msvcrt.dll", "libgcc.dll"); }, "pass", "pass", "fail",
                "imports libgcc.dll, a compiler's runtime DLL"},
        PeFault{"non_system_import",
                [](auto &b) { replaceName(b, "KERNEL32.dll", "NOTSYS32.dll"); }, "pass", "pass",
                "warning", "imports NOTSYS32.dll, which no Windows installation"},
        PeFault{"truncated", [](auto &b) { b.resize(1024); }, "fail", "skipped", "skipped",
                "beyond the end of the file"},
        PeFault{"pe_header_beyond_file",
                [](auto &b) {
                  // Only the low and high bytes of the offset change, and the high byte 0x7F alone
                  // puts the signature at 0x7F000000 or beyond, far past the file's end.
                  b[0x3C] = 0xF0;
                  b[0x3F] = 0x7F;
                },
                "fail", "skipped", "skipped", "beyond the end of the file"},
        PeFault{"no_pe_signature", [](auto &b) { b[peOffset(b)] = 'X'; }, "fail", "skipped",
                "skipped", "no \"PE\\0\\0\" signature"},
        // The loader stops at a descriptor without a first thunk or a name; what
        // follows is no import, however it reads.
        PeFault{"import_table_ends_at_zero_thunk",
                [](auto &b) { write32(b, importDescriptor(b, 1) + 16, 0); }, "pass", "pass", "pass",
                "imports: KERNEL32.dll\n"},
        PeFault{"import_table_ends_at_zero_name",
                [](auto &b) { write32(b, importDescriptor(b, 1) + 12, 0); }, "pass", "pass", "pass",
                "imports: KERNEL32.dll\n"},
        PeFault{"delay_loaded_compiler_runtime", [](auto &b) { delayLoad(b, "libstdc++-6.dll"); },
                "pass", "pass", "fail", "imports libstdc++-6.dll, a compiler's runtime DLL"},
        PeFault{"delay_loaded_system_dll", [](auto &b) { delayLoad(b, "AVRT.dll"); }, "pass",
                "pass", "pass", "delay-loads: AVRT.dll"},
        PeFault{"kernelbase_import",
                [](auto &b) {
                  // writeInSlack changes only a section's virtual size, so this layout stays valid
                  // after the write.
                  const Layout layout(b);
                  // Only the first descriptor's name address moves to the new string; the
                  // KERNEL32.dll string stays in the file, unreferenced.
                  write32(b, importDescriptor(b, 0) + 12,
                          layout.writeInSlack(b, std::string("KernelBase.dll") +
                                                     std::string(16, '\0')));
                },
                "pass", "pass", "pass", "imports: KernelBase.dll, msvcrt.dll"},
        PeFault{"dsound_import", [](auto &b) { replaceName(b, "msvcrt.dll", "dsound.dll"); },
                "pass", "pass", "pass", "imports: KERNEL32.dll, dsound.dll"},
        PeFault{"forwarded_export",
                [](auto &b) {
                  // makeModule's address inside the export directory: a forwarder.
                  const ExportTables exports(b);
                  // The second name in sorted order is makeModule, after getModuleProperties, so
                  // its ordinal is the second 2-byte entry.
                  const uint16_t ordinal =
                      static_cast<uint16_t>(b[exports.ordinals + 2] | b[exports.ordinals + 3] << 8);
                  // rva + 40 is just past the export directory's 40-byte header.
                  write32(b, exports.functions + 4 * size_t{ordinal}, exports.rva + 40);
                },
                "pass", "fail", "pass", "makeModule is forwarded to another DLL"},
        PeFault{"unsorted_export_names",
                [](auto &b) {
                  const ExportTables exports(b);
                  // Swapping the first two name addresses and their ordinals together keeps each
                  // name tied to its own function, so the only fault left is the order.
                  std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(exports.names),
                                   b.begin() + static_cast<std::ptrdiff_t>(exports.names + 4),
                                   b.begin() + static_cast<std::ptrdiff_t>(exports.names + 4));
                  std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(exports.ordinals),
                                   b.begin() + static_cast<std::ptrdiff_t>(exports.ordinals + 2),
                                   b.begin() + static_cast<std::ptrdiff_t>(exports.ordinals + 2));
                },
                "pass", "fail", "pass", "the export names are not sorted"}),
    [](const testing::TestParamInfo<PeFault> &param) { return param.param.name; });

} // namespace
