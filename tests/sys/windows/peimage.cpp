/*
 * Parses a PE image from a byte vector into pe::Image. Read checks the MZ and PE signatures, then
 * reads the COFF header, the optional header, the data directories and the section table. It then
 * passes the filled Image to ReadImports and ReadSymbols; ReadImports uses RvaToOffset and the
 * section table just read to turn RVAs into file offsets. Every read goes through Bytes, so a
 * short file gives an error text instead of an out-of-range access. Checksum stands apart: it
 * recomputes the header checksum from the raw bytes and the offset Read records.
 */
#include "peimage.h"

#include <cstdint>
#include <cstdio>

namespace pe {
namespace {

// Little-endian reads that fail instead of reading past the end.
class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& b) : b_(b) {}
  // Checks offset <= size before subtracting, so offset + length can never wrap. For example, size
  // 10, offset 8 and length 4 fail because 4 > 2.
  bool Has(size_t offset, size_t length) const { return offset <= b_.size() && length <= b_.size() - offset; }
  bool U8(size_t o, uint8_t* v) const {
    if (!Has(o, 1)) return false;
    *v = b_[o];
    return true;
  }
  bool U16(size_t o, uint16_t* v) const {
    if (!Has(o, 2)) return false;
    *v = static_cast<uint16_t>(b_[o] | b_[o + 1] << 8);
    return true;
  }
  bool U32(size_t o, uint32_t* v) const {
    if (!Has(o, 4)) return false;
    *v = 0;
    // Builds the value from the highest byte down, so bytes 01 02 03 04 at o give 0x04030201.
    for (int i = 3; i >= 0; --i) *v = *v << 8 | b_[o + static_cast<size_t>(i)];
    return true;
  }
  bool U64(size_t o, uint64_t* v) const {
    uint32_t lo = 0, hi = 0;
    if (!U32(o, &lo) || !U32(o + 4, &hi)) return false;
    *v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  // A 0-terminated string that must end inside [o, limit).
  bool CString(size_t o, size_t limit, std::string* s) const {
    if (limit > b_.size()) limit = b_.size();
    s->clear();
    for (size_t i = o; i < limit; ++i) {
      if (b_[i] == 0) return true;
      s->push_back(static_cast<char>(b_[i]));
    }
    return false;
  }
  size_t size() const { return b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
};

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Walks the 20-byte import descriptors until the all-zero one. For each DLL it walks the thunk
// array until a zero entry, then appends the DLL with its functions. The 4096 and 65536 caps turn
// a table without its terminator into an error rather than an endless walk.
std::string ReadImports(const Bytes& in, Image* image) {
  const DataDirectory dir = image->Dir(kImport);
  if (dir.rva == 0) return "";
  // PE32+ thunks are 8 bytes with the by-ordinal flag in bit 63; PE32 thunks are 4 bytes with it
  // in bit 31.
  const bool wide = image->magic == kMagicPe32Plus;
  const size_t thunkSize = wide ? 8 : 4;
  for (uint32_t entry = 0;; ++entry) {
    if (entry > 4096) return "import directory without its closing entry";
    // Asking for all 20 bytes here is why the three U32 reads below need no result check.
    const size_t at = RvaToOffset(*image, in.size(), dir.rva + entry * 20u, 20);
    if (at == SIZE_MAX) return "import directory outside the file";
    uint32_t lookup = 0, nameRva = 0, firstThunk = 0;
    in.U32(at, &lookup);
    in.U32(at + 12, &nameRva);
    in.U32(at + 16, &firstThunk);
    if (lookup == 0 && nameRva == 0 && firstThunk == 0) break;
    ImportedDll dll;
    const size_t nameAt = RvaToOffset(*image, in.size(), nameRva);
    if (nameAt == SIZE_MAX || !in.CString(nameAt, in.size(), &dll.name)) return "import name outside the file";
    const uint32_t thunks = lookup ? lookup : firstThunk;
    for (uint32_t k = 0;; ++k) {
      if (k > 65536) return "import list of " + dll.name + " without its end";
      const size_t t = RvaToOffset(*image, in.size(), thunks + k * static_cast<uint32_t>(thunkSize),
                                   static_cast<uint32_t>(thunkSize));
      if (t == SIZE_MAX) return "import list of " + dll.name + " outside the file";
      uint64_t value = 0;
      if (wide) {
        in.U64(t, &value);
      } else {
        uint32_t v32 = 0;
        in.U32(t, &v32);
        value = v32;
      }
      if (value == 0) break;
      const uint64_t ordinalFlag = wide ? 1ull << 63 : 1ull << 31;
      Import function;
      if (value & ordinalFlag) {
        function.ordinal = static_cast<uint32_t>(value & 0xFFFF);
      } else {
        // A name entry is a 2-byte hint followed by the 0-terminated name, so at least 3 bytes
        // must exist and the name starts at hint + 2.
        const size_t hint = RvaToOffset(*image, in.size(), static_cast<uint32_t>(value & 0x7FFFFFFF), 3);
        if (hint == SIZE_MAX || !in.CString(hint + 2, in.size(), &function.name))
          return "import of " + dll.name + " outside the file";
      }
      dll.functions.push_back(function);
    }
    image->imports.push_back(dll);
  }
  return "";
}

// Reads count 18-byte records at file offset pointer. The string table follows directly, and its
// leading 4-byte size counts itself. A pointer or count of 0 means there is no table, which is not
// an error.
std::string ReadSymbols(const Bytes& in, uint32_t pointer, uint32_t count, Image* image) {
  if (pointer == 0 || count == 0) return "";
  const size_t table = pointer;
  if (count > 10'000'000 || !in.Has(table, size_t{count} * 18)) return "symbol table outside the file";
  const size_t strings = table + size_t{count} * 18;
  uint32_t stringsSize = 0;
  if (!in.U32(strings, &stringsSize)) stringsSize = 0;  // no string table: short names only
  const size_t stringsEnd = strings + stringsSize;
  if (stringsSize && !in.Has(strings, stringsSize)) return "symbol string table outside the file";
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = table + size_t{i} * 18;
    Symbol s;
    uint32_t zeros = 0, offset = 0;
    in.U32(at, &zeros);
    in.U32(at + 4, &offset);
    if (zeros == 0) {
      // Long-name offsets count from the start of the string table, so values below 4 would point
      // into its size field and are refused.
      if (offset < 4 || strings + offset >= stringsEnd || !in.CString(strings + offset, stringsEnd, &s.name))
        return "symbol name outside the string table";
    } else {
      uint8_t c;
      for (size_t k = 0; k < 8 && in.U8(at + k, &c) && c != 0; ++k) s.name.push_back(static_cast<char>(c));
    }
    uint16_t section = 0;
    uint8_t aux = 0;
    in.U32(at + 8, &s.value);
    in.U16(at + 12, &section);
    s.section = static_cast<int16_t>(section);
    in.U8(at + 16, &s.storageClass);
    in.U8(at + 17, &aux);
    image->symbols.push_back(s);
    // With aux 2, the record at i is stored and i then moves 3 ahead after the loop's ++i, so
    // symbols holds primary records only.
    i += aux;  // auxiliary records describe the symbol before them
  }
  return "";
}

}  // namespace

const Symbol* Image::FindSymbol(const std::string& name) const {
  for (const Symbol& s : symbols)
    if (s.name == name) return &s;
  return nullptr;
}

uint32_t Image::SymbolRva(const Symbol& symbol) const {
  if (symbol.section < 1 || static_cast<size_t>(symbol.section) > sections.size()) return 0;
  return sections[static_cast<size_t>(symbol.section) - 1].virtualAddress + symbol.value;
}

// Takes the first section, in table order, whose raw data covers [rva, rva + length); it compares
// against rawSize, not virtualSize. Example: virtualAddress 0x1000, rawOffset 0x400, rawSize
// 0x200, rva 0x1010 and length 4 give into 0x10 and offset 0x410. The 64-bit sums cannot wrap.
size_t RvaToOffset(const Image& image, size_t fileSize, uint32_t rva, uint32_t length) {
  for (const Section& s : image.sections) {
    if (rva < s.virtualAddress) continue;
    const uint64_t into = uint64_t{rva} - s.virtualAddress;
    if (into + length > s.rawSize) continue;
    const uint64_t at = uint64_t{s.rawOffset} + into;
    if (at + length > fileSize) return SIZE_MAX;
    return static_cast<size_t>(at);
  }
  return SIZE_MAX;
}

// Resetting first keeps vectors from an earlier call out of this one; after an error the Image
// holds what was read up to that point.
std::string Read(const std::vector<uint8_t>& bytes, Image* image) {
  *image = Image{};
  const Bytes in(bytes);
  uint16_t mz = 0;
  uint32_t peAt = 0, signature = 0;
  if (!in.U16(0, &mz) || mz != 0x5A4D) return "no MZ header";
  if (!in.U32(0x3C, &peAt) || !in.U32(peAt, &signature) || signature != 0x00004550) return "no PE signature";

  const size_t coff = size_t{peAt} + 4;
  uint16_t sectionCount = 0, optionalSize = 0;
  uint32_t symbolPointer = 0, symbolCount = 0;
  if (!in.Has(coff, 20)) return "COFF header cut short";
  in.U16(coff, &image->machine);
  in.U16(coff + 2, &sectionCount);
  in.U32(coff + 8, &symbolPointer);
  in.U32(coff + 12, &symbolCount);
  in.U16(coff + 16, &optionalSize);
  in.U16(coff + 18, &image->characteristics);

  const size_t opt = coff + 20;
  if (!in.Has(opt, optionalSize) || !in.U16(opt, &image->magic)) return "optional header cut short";
  size_t dirsAt, dirCountAt;
  // PE32+ has a 64-bit image base at 24, so its directory count and directories sit at 108 and
  // 112. PE32 keeps a 32-bit base at 28, with the count and directories at 92 and 96.
  if (image->magic == kMagicPe32Plus) {
    if (optionalSize < 112) return "optional header too short for PE32+";
    in.U64(opt + 24, &image->imageBase);
    dirCountAt = opt + 108;
    dirsAt = opt + 112;
  } else if (image->magic == kMagicPe32) {
    if (optionalSize < 96) return "optional header too short for PE32";
    uint32_t base = 0;
    in.U32(opt + 28, &base);
    image->imageBase = base;
    dirCountAt = opt + 92;
    dirsAt = opt + 96;
  } else {
    return "unknown optional header magic " + Hex(image->magic);
  }
  in.U32(opt + 16, &image->entryRva);
  // Recorded so Checksum can count these 4 bytes as 0; both formats keep the checksum at offset
  // 64.
  image->checksumOffset = opt + 64;
  in.U32(opt + 64, &image->checksum);
  in.U16(opt + 68, &image->subsystem);
  in.U16(opt + 70, &image->dllCharacteristics);
  uint32_t dirCount = 0;
  in.U32(dirCountAt, &dirCount);
  if (dirCount > 16 || dirsAt + size_t{dirCount} * 8 > opt + optionalSize) return "data directories outside the header";
  for (uint32_t i = 0; i < dirCount; ++i) {
    DataDirectory d;
    in.U32(dirsAt + i * 8, &d.rva);
    in.U32(dirsAt + i * 8 + 4, &d.size);
    image->directories.push_back(d);
  }

  const size_t table = opt + optionalSize;
  if (!in.Has(table, size_t{sectionCount} * 40)) return "section table cut short";
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const size_t at = table + size_t{i} * 40;
    Section s;
    for (size_t k = 0; k < 8 && bytes[at + k] != 0; ++k) s.name.push_back(static_cast<char>(bytes[at + k]));
    in.U32(at + 8, &s.virtualSize);
    in.U32(at + 12, &s.virtualAddress);
    in.U32(at + 16, &s.rawSize);
    in.U32(at + 20, &s.rawOffset);
    in.U32(at + 36, &s.characteristics);
    image->sections.push_back(s);
  }

  std::string error = ReadImports(in, image);
  if (error.empty()) error = ReadSymbols(in, symbolPointer, symbolCount, image);
  return error;
}

// Adds the file as 16-bit little-endian words, folding the carry back after each word, then adds
// the file length. The checksum field and the pad byte of an odd-length file count as 0. Example:
// bytes 01 02 03 give words 0x0201 and 0x0003, sum 0x0204, plus length 3 gives 0x0207.
uint32_t Checksum(const std::vector<uint8_t>& bytes, size_t checksumOffset) {
  auto byte = [&](size_t i) -> uint32_t {
    if (i >= bytes.size() || (i >= checksumOffset && i - checksumOffset < 4)) return 0;
    return bytes[i];
  };
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += byte(i) | byte(i + 1) << 8;
    // After each fold, sum is at most 0x10000; the fold after the loop brings that last case down
    // to 16 bits.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + bytes.size());
}

}  // namespace pe
