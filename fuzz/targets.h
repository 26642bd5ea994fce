// The fuzz targets, one per reader of outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Pairs the name of a target with the function that a run hands its input bytes to.
struct Target {
    const char* name; // folder of its seeds and regressions, and "lw-fuzz-NAME"
    // Gets the raw input bytes and their count. Xml returns 0 on every path it takes.
    TargetFunction run;
};

// Entry functions, one per reader. Each one is listed exactly once in AllTargets, under its
// lower-case name.
int Ini(const std::uint8_t* data, std::size_t size);
int Settings(const std::uint8_t* data, std::size_t size);
int Language(const std::uint8_t* data, std::size_t size);
int Xml(const std::uint8_t* data, std::size_t size);
int DataFiles(const std::uint8_t* data, std::size_t size);
int DataFolder(const std::uint8_t* data, std::size_t size);
int UserFiles(const std::uint8_t* data, std::size_t size);
int CardAnswers(const std::uint8_t* data, std::size_t size);
int SimFrames(const std::uint8_t* data, std::size_t size);
int RecordEncoder(const std::uint8_t* data, std::size_t size);
int Preview(const std::uint8_t* data, std::size_t size);
int CellCommits(const std::uint8_t* data, std::size_t size);
int Conversions(const std::uint8_t* data, std::size_t size);
int PortMap(const std::uint8_t* data, std::size_t size);
int BoardReplies(const std::uint8_t* data, std::size_t size);
int Kv5120Descriptors(const std::uint8_t* data, std::size_t size);
int Kv5120Ioctls(const std::uint8_t* data, std::size_t size);
int Kv5120Transfers(const std::uint8_t* data, std::size_t size);
int Kv5120Wmi(const std::uint8_t* data, std::size_t size);
int PowerMonitor(const std::uint8_t* data, std::size_t size);
int CardLink(const std::uint8_t* data, std::size_t size);
int RunData(const std::uint8_t* data, std::size_t size);

// Returns the same vector on every call. It is built on the first.
const std::vector<Target>& AllTargets();

} // namespace fuzz
