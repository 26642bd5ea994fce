// The device's firmware image as the driver carries it: records of one byte
// n (1 to 16), the address high and low bytes and n data bytes, ended by a
// record with n = 0. 797 records, 11350 data bytes, addresses 0x0000 to
// 0x2CC0. The content is a generated pattern of this project (see
// genfirmware.cpp), not a real microcontroller program.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
extern const unsigned char KvFirmwareImage[];
extern const size_t KvFirmwareImageSize;  // bytes, the end record included
}

inline constexpr unsigned kKvFirmwareRecords = 797;
inline constexpr unsigned kKvFirmwareDataBytes = 11350;
