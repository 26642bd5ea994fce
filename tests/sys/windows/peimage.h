// A reader of PE32+ images (the Windows executable format) for what a check
// of a kernel driver needs: headers, sections, imports, the COFF symbol table
// and the header checksum. The bytes are outside input: every offset is
// checked against the file before it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe {

inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint16_t kSubsystemNative = 1;
inline constexpr uint16_t kDllDynamicBase = 0x0040;
inline constexpr uint16_t kDllWdmDriver = 0x2000;

enum Directory : unsigned { kExport = 0, kImport = 1, kException = 3, kBaseReloc = 5, kTls = 9 };

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Section {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
};

struct Import {
  std::string name;      // empty when imported by ordinal
  uint32_t ordinal = 0;  // only for an import by ordinal
};

struct ImportedDll {
  std::string name;
  std::vector<Import> functions;
};

struct Symbol {
  std::string name;
  uint32_t value = 0;
  int16_t section = 0;  // 1-based; 0 undefined, -1 absolute, -2 debug
  uint8_t storageClass = 0;
};

inline constexpr uint8_t kClassExternal = 2;
inline constexpr uint8_t kClassWeakExternal = 105;

struct Image {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;
  uint32_t entryRva = 0;
  uint64_t imageBase = 0;
  uint32_t checksum = 0;
  size_t checksumOffset = 0;  // where the checksum sits in the file
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;
  std::vector<ImportedDll> imports;
  std::vector<Symbol> symbols;

  DataDirectory Dir(unsigned index) const { return index < directories.size() ? directories[index] : DataDirectory{}; }
  const Symbol* FindSymbol(const std::string& name) const;
  // The RVA of a symbol defined in a section, or 0.
  uint32_t SymbolRva(const Symbol& symbol) const;
};

// Reads an image; returns an empty string, or what made the bytes unreadable.
std::string Read(const std::vector<uint8_t>& bytes, Image* image);

// The file offset of an RVA, or SIZE_MAX when no section's file data holds
// `length` bytes there.
size_t RvaToOffset(const Image& image, size_t fileSize, uint32_t rva, uint32_t length = 1);

// The header checksum the loader verifies, computed over the file with the
// checksum field counted as 0.
uint32_t Checksum(const std::vector<uint8_t>& bytes, size_t checksumOffset);

}  // namespace pe
