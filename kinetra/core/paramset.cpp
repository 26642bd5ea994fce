/*
 * Converts a BoardParameters set to an INI-like text and back, and lines up a file's set against a
 * board's for the operator. FormatParameterFile writes one [KinetraBoard] section with VER, DECT,
 * TDET, TE, TA and GATE0 to GATE3. ParseParameterFile reads that form back and rejects unknown
 * sections or keys, duplicates, missing keys and values the board cannot hold. It fills `out` only
 * when every check passed. The alarm limit is kept as sixteenths of a degree in the struct and
 * written as an exact decimal through AlarmDegrees, which the comparison also uses, so equal
 * values give equal strings.
 */
#include "paramset.h"

#include "boardprotocol.h"
#include "typednumber.h"

#include <cmath>

namespace kinetra {

namespace {

constexpr const char* kSection = "[KinetraBoard]";
const char* const kGateKeys[4] = {"GATE0", "GATE1", "GATE2", "GATE3"};

// Spaces and tabs are stripped from both ends, but a carriage return only from the end, so CRLF
// files parse like LF ones.
std::string Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

// ASCII-only: bytes outside a to z, UTF-8 sequences included, pass unchanged, so keys and the
// section name match without regard to case.
std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string YesNo(bool on) { return on ? "是" : "否"; }

} // namespace

// 1/16 is 625/10000, so the remainder times 625, padded to four digits and stripped of trailing
// zeros, is exact: 801 gives "50" and "0625", so "50.0625"; 808 gives "5000", so "50.5"; 800 gives
// "50".
std::string AlarmDegrees(long long field)
{
    std::string text = std::to_string(field / 16);
    const long long sixteenths = field % 16;
    if (sixteenths != 0) {
        std::string fraction = std::to_string(sixteenths * 625);
        fraction.insert(0, 4 - fraction.size(), '0');
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

std::string FormatParameterFile(const BoardParameters& p)
{
    std::string version;
    // Any byte that is not a letter or digit becomes '?', so the board's raw version bytes can
    // never end the line or start a ';' or '#' comment that would cut the value on reading.
    for (char c : p.strVersion)
        version += ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ? c : '?';
    std::string text = "; Kinetra 板卡参数：每行“参数=值”，分号后是说明。\n";
    text += std::string(kSection) + "\n";
    text += "VER=" + version + "   ; 保存时板卡的硬件版本，只作对照，不写入板卡\n";
    text += "DECT=" + std::string(p.bLaserCheck ? "1" : "0") + "   ; 是否检测激光器状态信号：1 是，0 否\n";
    text += "TDET=" + std::to_string(p.iLaserDelay) + "   ; 检测激光器状态延时（ms），0 到 65535\n";
    text += "TE=" + std::string(p.bPathCheck ? "1" : "0") + "   ; 是否检测光路温度：1 是，0 否\n";
    text += "TA=" + AlarmDegrees(p.iAlarmField) + "   ; 光路温度报警上限（度），0 到 4095.9375，0.0625 的整数倍\n";
    // Keys count channels 0 to 3 while the descriptions count them 1 to 4.
    for (std::size_t ch = 0; ch < 4; ++ch)
        text += std::string(kGateKeys[ch]) + "=" + std::to_string(p.iGate[ch]) + "   ; 通道" +
                std::to_string(ch + 1) + "位置，0 到 65535\n";
    return text;
}

int ParseParameterFile(std::string_view text, BoardParameters& out, std::string& problem)
{
    // Without skipping the byte order mark, the first line would keep those bytes before its ';',
    // be non-empty outside the section and fail.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    // Starts from the defaults, but every key except VER is required, so only strVersion can stay
    // at its default.
    BoardParameters p;
    bool inSection = false;
    // DECT, TDET, TE, TA, GATE0 … GATE3
    bool seen[8] = {};
    bool seenVersion = false;
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // With no newline left, `end` is npos, substr takes the rest and the whole text is
        // consumed, so a last line without a newline is still read.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        const std::string where = "第 " + std::to_string(lineNumber) + " 行";
        // Everything from the first ';' or '#' is dropped, so no value can contain either
        // character.
        const std::size_t comment = raw.find_first_of(";#");
        const std::string line = Trim(raw.substr(0, comment));
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (Upper(line) != Upper(kSection)) {
                problem = where + "：未知的节 " + line;
                return 1;
            }
            // A repeated [KinetraBoard] header is accepted; only a different section name fails.
            inSection = true;
            continue;
        }
        if (!inSection) {
            problem = "缺少 " + std::string(kSection);
            return 1;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            problem = where + "：“" + line + "”不是“参数=值”";
            return 1;
        }
        const std::string key = Upper(Trim(line.substr(0, eq)));
        const std::string value = Trim(line.substr(eq + 1));
        const std::string named = where + "：" + key + "=" + value;

        // VER is optional and stored as written, without checking its characters or length.
        if (key == "VER") {
            if (seenVersion) {
                problem = where + "：VER 出现了两次";
                return 1;
            }
            seenVersion = true;
            p.strVersion = value;
            continue;
        }
        int slot = -1;
        if (key == "DECT") slot = 0;
        else if (key == "TDET") slot = 1;
        else if (key == "TE") slot = 2;
        else if (key == "TA") slot = 3;
        for (int ch = 0; ch < 4; ++ch)
            if (key == kGateKeys[ch])
                slot = 4 + ch;
        if (slot < 0) {
            problem = where + "：未知的参数 " + key;
            return 1;
        }
        if (seen[slot]) {
            problem = where + "：" + key + " 出现了两次";
            return 1;
        }
        seen[slot] = true;

        // The booleans accept exactly "1" or "0"; "true" or " 1" inside quotes fail.
        if (slot == 0 || slot == 2) {
            if (value != "1" && value != "0") {
                problem = named + " 不是 1 或 0";
                return 1;
            }
            (slot == 0 ? p.bLaserCheck : p.bPathCheck) = value == "1";
        } else if (slot == 3) {
            double degrees = 0.0;
            if (ReadTypedDecimal(value, 0.0, kAlarmLimitMax, degrees) != kTypedOk) {
                problem = named + " 不是 0 到 4095.9375 之间的温度";
                return 1;
            }
            // Scaling by 16 is exact in binary floating point, so this tests whether the parsed
            // number is a whole number of sixteenths: 50.0625 gives 801 and passes, 50.03 gives
            // 800.48 and fails.
            const double sixteenths = degrees * 16.0;
            if (sixteenths != std::floor(sixteenths)) {
                problem = named + " 不是 0.0625 度的整数倍";
                return 1;
            }
            p.iAlarmField = static_cast<long long>(sixteenths);
        } else {
            long long v = 0;
            if (ReadTypedInteger(value, 0, kHex4Max, v) != kTypedOk) {
                problem = named + " 不是 0 到 65535 之间的整数";
                return 1;
            }
            (slot == 1 ? p.iLaserDelay : p.iGate[static_cast<std::size_t>(slot - 4)]) = v;
        }
    }
    // Also catches an empty or comment-only text, where the loop never saw a header.
    if (!inSection) {
        problem = "缺少 " + std::string(kSection);
        return 1;
    }
    const char* const names[8] = {"DECT", "TDET", "TE", "TA", "GATE0", "GATE1", "GATE2", "GATE3"};
    for (int i = 0; i < 8; ++i) {
        if (!seen[i]) {
            problem = std::string("缺少参数 ") + names[i];
            return 1;
        }
    }
    // `out` is written only here, so on any failure the caller's set is left as it was.
    out = p;
    return 0;
}

std::vector<ParameterRow> CompareParameters(const BoardParameters& file, const BoardParameters& board)
{
    std::vector<ParameterRow> rows;
    // Only sent rows can differ, so the version row is shown but never counts as a change.
    auto add = [&rows](const char* name, std::string f, std::string b, bool sent = true) {
        ParameterRow row;
        row.strName = name;
        row.bDiffers = sent && f != b;
        row.bSent = sent;
        row.strFile = std::move(f);
        row.strBoard = std::move(b);
        rows.push_back(std::move(row));
    };
    add("硬件版本", file.strVersion, board.strVersion, false);
    add("是否检测激光器状态信号", YesNo(file.bLaserCheck), YesNo(board.bLaserCheck));
    add("检测激光器状态延时(ms)", std::to_string(file.iLaserDelay), std::to_string(board.iLaserDelay));
    add("是否检测光路温度", YesNo(file.bPathCheck), YesNo(board.bPathCheck));
    add("光路温度报警上限（度）", AlarmDegrees(file.iAlarmField), AlarmDegrees(board.iAlarmField));
    for (std::size_t ch = 0; ch < 4; ++ch)
        add(("通道" + std::to_string(ch + 1) + "位置").c_str(), std::to_string(file.iGate[ch]),
            std::to_string(board.iGate[ch]));
    return rows;
}

} // namespace kinetra
