// Which device a port number stands for. The operator chooses "COM1" …
// "COMn"; the device behind each number (a serial port, a USB adapter or the
// simulator's pseudo-terminal) comes from a small text file, "comports.ini",
// so a machine can be rewired without rebuilding:
//
//     ; card link on the first USB adapter
//     COM3=/dev/ttyUSB0
//     COM4 = /tmp/lw-card
//
// A number without a line keeps its default, /dev/ttyS<n-1>. Lines that do
// not parse (no "=", a name that is not COM1 … COMn, an empty path) are
// skipped; comments start with ";" or "#"; "[section]" lines are ignored; a
// later line for the same number wins.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class CPortMap {
public:
    static constexpr int kDefaultCount = 30;
    static constexpr const char* kFileName = "comports.ini";

    // Port numbers 1 … count; each starts at its default device.
    explicit CPortMap(int count = kDefaultCount);

    int Count() const { return static_cast<int>(paths_.size()); }

    // Empty for a number outside 1 … Count().
    std::string DevicePath(int port) const;
    // False (and nothing changes) for a number outside 1 … Count() or an empty path.
    bool SetDevicePath(int port, const std::string& path);

    // Applies every good line of the file on top of the current table. Returns
    // the number of lines applied, or -1 when the file cannot be read (the
    // table is then unchanged).
    int LoadFile(const std::filesystem::path& file);
    // The same for "comports.ini" in the given folder; a missing file is not
    // an error (returns -1, defaults stay).
    int LoadFromFolder(const std::filesystem::path& folder);
    // Applies the good lines of a text already in memory; returns how many.
    int LoadText(const std::string& text);

    // "COM1" … ; what the operator sees for a port number.
    static std::string DisplayName(int port);
    // The display names of 1 … Count(), in order (list position + 1 = number).
    std::vector<std::string> DisplayNames() const;

    static std::string DefaultDevicePath(int port);

private:
    std::vector<std::string> paths_;
};
