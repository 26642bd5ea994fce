// What the fuzz targets share: reading typed values out of raw bytes, the
// check that reports a broken promise, and a scratch folder for the readers
// that need real files. A target is `int Name(const uint8_t*, size_t)`; the
// same function runs under libFuzzer (with sanitizers) and in the replay test
// of the normal build.
#pragma once

#include "wavemodel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// Reports a broken promise. Under libFuzzer it aborts, so the input is kept
// as a crash; in the replay test it fails the test that runs the input.
[[noreturn]] void Fail(const char* file, int line, const char* what);

#define FUZZ_CHECK(condition)                                                                                      \
    do {                                                                                                           \
        if (!(condition))                                                                                          \
            ::fuzz::Fail(__FILE__, __LINE__, #condition);                                                          \
    } while (false)

// Typed values taken from the front of the input; when the bytes run out,
// every value is 0 and every text empty.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    std::size_t Left() const { return size_ - pos_; }

    std::uint8_t Byte()
    {
        return pos_ < size_ ? data_[pos_++] : 0;
    }
    int Int8() { return static_cast<std::int8_t>(Byte()); }
    // A value 0 … n − 1 (n > 0).
    int Below(int n) { return Byte() % n; }
    bool Bool() { return (Byte() & 1) != 0; }
    std::uint32_t U32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Any double, NaN and infinities included.
    double Double()
    {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= static_cast<std::uint64_t>(Byte()) << (8 * i);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // A text of up to `max` bytes: a length byte, then the bytes.
    std::string Text(std::size_t max = 255)
    {
        std::size_t n = std::min<std::size_t>(Byte(), max);
        n = std::min(n, Left());
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    // Everything not read yet.
    std::string_view Rest()
    {
        std::string_view s(reinterpret_cast<const char*>(data_ + pos_), Left());
        pos_ = size_;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The counterpart of Input, for the seed generator: writes values so that
// Input reads them back.
class Output {
public:
    void Byte(std::uint8_t b) { bytes_ += static_cast<char>(b); }
    void Double(double d)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        for (int i = 0; i < 8; ++i)
            Byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    void U32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            Byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void Text(std::string_view s)
    {
        Byte(static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), 255)));
        bytes_.append(s.substr(0, 255));
    }
    void Raw(std::string_view s) { bytes_.append(s); }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// A waveform in the binary form of the structured targets: row count, per
// row command, condition and both parameters, then the waveform-level fields.
// Commands and conditions are indices; index 8 is an empty command and
// index 9 a text no chooser offers.
void ReadWaveform(Input& in, lumetra::WaveProgram& wave);
void WriteWaveform(Output& out, const lumetra::WaveProgram& wave);

// Finite values only, as every reader and cell commit gives them.
double Finite(double v);

// A folder of this process for readers that need real files: in /dev/shm
// where there is one (fast), else in the temporary folder. Removed at exit.
const std::filesystem::path& ScratchFolder();

} // namespace fuzz
