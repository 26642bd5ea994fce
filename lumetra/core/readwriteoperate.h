// Single keys of "system.ini" in the program folder, read and written one at
// a time with nothing cached: every call reads the file anew, so objects are
// stateless and interchangeable.
//
// Reads always store into the caller's variable, also when the key is
// absent (empty text, 0, 0.0). Numbers are read the way the C conversions
// read them: leading digits with an optional sign for the integers ("12abc"
// is 12, letters are 0), the longest number prefix for doubles ("nan" and
// out-of-range values, not being usable numbers, read as 0.0). Doubles and
// floats are written "%f" (six decimals). Number texts always use "." and
// ignore the process locale.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra {

class IniChanges;

// Start-up rule for the power scale "K": below 50 or above 150 (or not a
// number at all) gives 100; 50 and 150 stay.
double ClampPowerScale(double percent);

class CReadWriteOperate {
public:
    // Strings read back at most this many characters (UTF-16 units).
    static constexpr int kMaxStringLength = 254;

    CReadWriteOperate() = default;
    virtual ~CReadWriteOperate() = default;

    // The program folder ending in '/'; also stored into `folder`.
    std::string GetProgramFolder(std::string& folder) const;
    // Program folder + "system.ini".
    static std::filesystem::path SettingsFile();

    // Each returns the number of characters of the key's text (0 when the
    // key is absent, at most kMaxStringLength).
    int ReadValue(std::string_view section, std::string_view key, std::string& value) const;
    int ReadValue(std::string_view section, std::string_view key, double& value) const;
    int ReadValue(std::string_view section, std::string_view key, float& value) const;
    int ReadValue(std::string_view section, std::string_view key, int& value) const;
    int ReadValue(std::string_view section, std::string_view key, short& value) const;
    int ReadValue(std::string_view section, std::string_view key, long& value) const;

    // Non-zero when the key was written, 0 on failure.
    int WriteValue(std::string_view section, std::string_view key, std::string_view value) const;
    int WriteValue(std::string_view section, std::string_view key, double value) const;
    int WriteValue(std::string_view section, std::string_view key, float value) const;
    int WriteValue(std::string_view section, std::string_view key, int value) const;
    int WriteValue(std::string_view section, std::string_view key, short value) const;
    int WriteValue(std::string_view section, std::string_view key, long value) const;

    // The keys of one change in one replace of the file: all of them or none.
    // Non-zero when written, 0 on failure.
    int WriteValues(const IniChanges& changes) const;
};

} // namespace lumetra
