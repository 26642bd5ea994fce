// What a kernel-mode driver image for Windows x64 must be, checked on the
// bytes of kv5120.sys: PE32+ for x64, native subsystem, entered at
// DriverEntry, importing only from the kernel, the HAL, the USB driver
// library and the WMI library, without any C or C++ runtime, with no
// unresolved symbol, no code it could rewrite, relocatable, and with the
// checksum the loader verifies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One line per rule the image breaks; empty when it keeps them all.
std::vector<std::string> CheckDriverImage(const std::vector<uint8_t>& bytes);
