// The seeds of KV5120's fuzz targets, written in the targets' own input
// format (lw-fuzz-seeds calls this).
#pragma once

#include <kv5120/kv5120ioctl.h>

#include <functional>
#include <string>

namespace fuzz {

// The codes the control-code target picks from by index: the 35 and some
// the driver does not know.
inline constexpr unsigned kKv5120Codes[] = {
    IOCTL_KV5120_GET_CONFIG_DESCRIPTOR, IOCTL_KV5120_GET_PORT_STATUS,   IOCTL_KV5120_RESET_PIPE,
    IOCTL_KV5120_READ_PIPE0,            IOCTL_KV5120_WRITE_PIPE1,       IOCTL_KV5120_GET_PRODUCT_NAME,
    IOCTL_KV5120_SET_TIMEOUT,           IOCTL_KV5120_VENDOR_D2_WRITE,   IOCTL_KV5120_LOAD_FIRMWARE,
    IOCTL_KV5120_READ_PIPE4_10,         IOCTL_KV5120_VENDOR_D5_READ_16, IOCTL_KV5120_WRITE_PIPE3,
    IOCTL_KV5120_VENDOR_D6,             IOCTL_KV5120_EXCHANGE_16,       IOCTL_KV5120_GET_VENDOR_FLAG,
    IOCTL_KV5120_VENDOR_D3,             IOCTL_KV5120_GET_VERSION,       IOCTL_KV5120_VENDOR_DB_ASYNC,
    IOCTL_KV5120_VENDOR_DC_READ,        IOCTL_KV5120_ASYNC_REPLY_10,    IOCTL_KV5120_SET_VENDOR_FLAG,
    IOCTL_KV5120_VENDOR_E0_READ,        IOCTL_KV5120_VENDOR_DE_WRITE,   IOCTL_KV5120_VENDOR_DE_READ,
    IOCTL_KV5120_VENDOR_E1_READ,        IOCTL_KV5120_CLAIM,             IOCTL_KV5120_VENDOR_E2,
    IOCTL_KV5120_VENDOR_E3,             IOCTL_KV5120_VENDOR_E4,         IOCTL_KV5120_VENDOR_E5,
    IOCTL_KV5120_VENDOR_D4_READ_32,     IOCTL_KV5120_ASYNC_REPLY_32,    IOCTL_KV5120_VENDOR_DD_WRITE,
    IOCTL_KV5120_VENDOR_DF_READ,        IOCTL_KV5120_READ_PIPE4_512,    0x220054,
    0x220058,                           0x220094,                       0x00220003,
};

// seed(target, name, bytes) for every seed input.
void WriteKv5120Seeds(const std::function<void(const std::string&, const std::string&, const std::string&)>& seed);

} // namespace fuzz
