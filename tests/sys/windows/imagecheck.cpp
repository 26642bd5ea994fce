#include "imagecheck.h"

#include <cstdio>
#include <regex>
#include <strings.h>

#include "peimage.h"

namespace {

const char* const kAllowedDlls[] = {"ntoskrnl.exe", "HAL.dll", "USBD.SYS", "WMILIB.SYS"};

// Pieces of the C and C++ runtimes a kernel image must not carry or call:
// exception handling and unwinding, RTTI, operator new and delete, guarded
// statics, start-up code, exit handlers, stack probes, the runtime's
// relocator.
const std::regex kRuntimeSymbol(
    "^(__cxa_.*|__gxx_personality.*|_Unwind_.*|_ZTI.*|_ZTS.*|_Znw.*|_Zna.*|_ZdlPv.*|_ZdaPv.*"
    "|_*chkstk.*|__main|__do_global_ctors.*|__do_global_dtors.*|atexit|_onexit|__mingw_.*"
    "|.*CRTStartup|_pei386_runtime_relocator|__security_cookie|__security_check_cookie|malloc|free"
    "|_initterm|__dyn_tls_.*|_CRT_INIT)$");
// Sections only a runtime fills: initialiser and terminator tables,
// thread-local data, DWARF unwinding.
const std::regex kRuntimeSection("^(\\.CRT.*|\\.tls.*|\\.ctors.*|\\.dtors.*|\\.init_array|\\.fini_array"
                                 "|\\.eh_frame|\\.gcc_except_table)$");
// Boundaries the linker script puts around the sections above. When those
// sections are absent the linker writes them as undefined: that is not a
// symbol anybody left unresolved.
const std::regex kAbsentSectionMarker("^(___crt_x[a-z]_(start|end)__|___tls_(start|end)__|__end__)$");

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

bool AllowedDll(const std::string& name) {
  for (const char* allowed : kAllowedDlls)
    if (strcasecmp(name.c_str(), allowed) == 0) return true;
  return false;
}

// A list the linker builds between `start` and its 0 end after a -1 word:
// global constructors or destructors. Nothing may be in it.
void CheckTable(const std::vector<uint8_t>& bytes, const pe::Image& image, const char* start, const char* what,
                std::vector<std::string>* findings) {
  const pe::Symbol* symbol = image.FindSymbol(start);
  if (!symbol) return;  // no list at all
  const size_t at = pe::RvaToOffset(image, bytes.size(), image.SymbolRva(*symbol), 16);
  if (at == SIZE_MAX) {
    findings->push_back(std::string(start) + " outside the file");
    return;
  }
  uint64_t first = 0;
  for (int i = 7; i >= 0; --i) first = first << 8 | bytes[at + 8 + static_cast<size_t>(i)];
  if (first != 0) findings->push_back(std::string(what) + " in " + start + ": nothing would run them");
}

}  // namespace

std::vector<std::string> CheckDriverImage(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> findings;
  pe::Image image;
  const std::string error = pe::Read(bytes, &image);
  if (!error.empty()) return {"unreadable image: " + error};

  if (image.machine != pe::kMachineAmd64) findings.push_back("machine " + Hex(image.machine) + ", not x64 (0x8664)");
  if (image.magic != pe::kMagicPe32Plus) findings.push_back("optional header " + Hex(image.magic) + ", not PE32+ (0x20B)");
  if (image.subsystem != pe::kSubsystemNative)
    findings.push_back("subsystem " + std::to_string(image.subsystem) + ", not native (1)");
  if (!(image.dllCharacteristics & pe::kDllWdmDriver)) findings.push_back("not marked as a WDM driver");

  const pe::Symbol* entry = image.FindSymbol("DriverEntry");
  if (!entry || entry->section < 1)
    findings.push_back("no DriverEntry in the symbol table");
  else if (image.SymbolRva(*entry) != image.entryRva)
    findings.push_back("entry " + Hex(image.entryRva) + " is not DriverEntry (" + Hex(image.SymbolRva(*entry)) + ")");

  if (image.imports.empty()) findings.push_back("no imports: the kernel's functions are not bound");
  for (const pe::ImportedDll& dll : image.imports) {
    if (!AllowedDll(dll.name)) findings.push_back("imports from " + dll.name);
    for (const pe::Import& function : dll.functions) {
      if (function.name.empty())
        findings.push_back("imports ordinal " + std::to_string(function.ordinal) + " from " + dll.name);
      else if (std::regex_match(function.name, kRuntimeSymbol))
        findings.push_back("imports runtime function " + function.name + " from " + dll.name);
    }
  }

  for (const pe::Section& section : image.sections)
    if (std::regex_match(section.name, kRuntimeSection)) findings.push_back("runtime section " + section.name);
  if (image.Dir(pe::kTls).size) findings.push_back("thread-local storage directory");
  CheckTable(bytes, image, "__CTOR_LIST__", "global constructors", &findings);
  CheckTable(bytes, image, "__DTOR_LIST__", "global destructors", &findings);
  const pe::Symbol* relocs = image.FindSymbol("__RUNTIME_PSEUDO_RELOC_LIST__");
  const pe::Symbol* relocsEnd = image.FindSymbol("__RUNTIME_PSEUDO_RELOC_LIST_END__");
  if (relocs && relocsEnd && image.SymbolRva(*relocs) != image.SymbolRva(*relocsEnd))
    findings.push_back("runtime pseudo-relocations: only a C runtime would apply them");

  for (const pe::Symbol& symbol : image.symbols) {
    const bool external = symbol.storageClass == pe::kClassExternal || symbol.storageClass == pe::kClassWeakExternal;
    if (!external) continue;
    if (symbol.section == 0 && !std::regex_match(symbol.name, kAbsentSectionMarker))
      findings.push_back("unresolved symbol " + symbol.name);
    else if (std::regex_match(symbol.name, kRuntimeSymbol))
      findings.push_back("runtime symbol " + symbol.name);
  }

  // Memory integrity refuses a driver with code it could rewrite.
  for (const pe::Section& section : image.sections)
    if ((section.characteristics & 0x20000000u) && (section.characteristics & 0x80000000u))
      findings.push_back("section " + section.name + " is writable and executable");
  if (image.Dir(pe::kBaseReloc).size == 0 || !(image.dllCharacteristics & pe::kDllDynamicBase))
    findings.push_back("no base relocations: the kernel could not load it at another address");
  const uint32_t checksum = pe::Checksum(bytes, image.checksumOffset);
  if (checksum != image.checksum)
    findings.push_back("checksum " + Hex(image.checksum) + " in the header, " + Hex(checksum) + " computed");
  return findings;
}
