// Kinetra's readers of the motor and IO board's replies: hex fields by the
// board's digit rule, temperatures, the "OK" position and the IO groups.
#include "fuzzsupport.h"
#include "targets.h"

#include "boardprotocol.h"

#include <cmath>
#include <string_view>

namespace fuzz {

int BoardReplies(const std::uint8_t* data, std::size_t size)
{
    // The reply is copied so the sanitizers see a read past its end.
    const std::vector<unsigned char> reply(data, data + size);
    const unsigned char* r = reply.data();
    for (std::size_t p = 0; p + 4 <= size; ++p) {
        long long expected = 0;
        bool hex = true;
        for (std::size_t i = 0; i < 4; ++i) {
            const unsigned char c = r[p + i];
            expected = expected * 16 + (c > 0x40 ? c - 55 : c - 48);
            hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        }
        const long long field = kinetra::HexField(r + p, 4);
        FUZZ_CHECK(field == expected);
        if (hex) {
            FUZZ_CHECK(field >= 0 && field <= 0xFFFF);
            const double t = kinetra::SignedTemperature(field);
            FUZZ_CHECK(std::isfinite(t) && t >= -2048.0 && t < 2048.0);
        }
    }
    for (std::size_t p = 0; p <= size + 2; ++p) {
        const bool ok = p + 2 <= size && r[p] == 'O' && r[p + 1] == 'K';
        FUZZ_CHECK(kinetra::OkAt(r, size, p) == ok);
    }
    if (size >= 22) {
        for (int connector = 0; connector < kinetra::kConnectors; ++connector) {
            const int bits = kinetra::ConnectorBits(r, connector);
            (void)bits;
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(r), size);
    (void)kinetra::LeadingInteger(text);
    (void)kinetra::LeadingNumber(text);
    // A value refused for the board's four digits never reaches a frame.
    std::string out = "keep";
    const long long value = static_cast<long long>(kinetra::LeadingInteger(text));
    if (kinetra::Hex4(value, out) != 0)
        FUZZ_CHECK(out == "keep");
    else
        FUZZ_CHECK(out.size() == 4 && kinetra::HexField(reinterpret_cast<const unsigned char*>(out.data()), 4) == value);
    return 0;
}

} // namespace fuzz
