/*
 * Writes a waveform program as name=value lines, reads that text back into parameters and rows,
 * compares two parsed revisions, and hashes bytes to lowercase hex SHA-256. RevisionText and
 * ParseRevisionText share one row format: five cells joined by '|', with EscapeRowText and
 * UnescapeRowText keeping '|', '\\' and line breaks inside a cell from splitting it.
 * CompareRevisions works on the parsed RevisionContent, not on the text.
 */
#include "revision.h"

#include "numtext.h"

#include <sodium.h>

#include <algorithm>

namespace lumetra {

namespace {


std::string Six(double v)
{
    return FormatFixed(v, 6);
}

} // namespace

// Every line, the last included, ends in '\n', which ParseRevisionText requires. A row becomes
// "row=" plus five cells, so a command "A|B" is written as "A\pB".
std::string RevisionText(const WaveProgram& w, double maxPower, double correction)
{
    std::string t;
    auto line = [&](std::string_view name, const std::string& value) {
        t.append(name);
        t += '=';
        t += value;
        t += '\n';
    };
    line("dMaxPower", Six(maxPower));
    line("correction", Six(correction));
    line("iCWorQCW", FormatInt(w.iCWorQCW));
    line("iPulseorLevel", FormatInt(w.iPulseorLevel));
    line("dForeQunecy", Six(w.dForeQunecy));
    line("dUpTime", Six(w.dUpTime));
    line("dStableTime", Six(w.dStableTime));
    line("dDownTime", Six(w.dDownTime));
    line("iEnableCwFreq", FormatInt(w.iEnableCwFreq));
    line("dCwCycle", Six(w.dCwCycle));
    line("dCwDuty", Six(w.dCwDuty));
    line("iEnableWobble", FormatInt(w.iEnableWobble));
    line("iWobbleNo", FormatInt(w.iWobbleNo));
    for (int r = 0; r < w.RowCount(); ++r) {
        const WaveCommand& row = w.rows[static_cast<std::size_t>(r)];
        line("row", FormatInt(row.iNumber) + "|" + EscapeRowText(row.strCommand) + "|" + Six(row.dParameterOne) + "|" +
                        EscapeRowText(row.strCommand1) + "|" + Six(row.dParameterTwo));
    }
    return t;
}

// Builds into a local first, so content is left unchanged when the text is rejected. It rejects
// text that does not end in '\n', a line without '=' and an empty name. Other names are kept in
// order, duplicates included.
bool ParseRevisionText(std::string_view text, RevisionContent& content)
{
    RevisionContent read;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            return false;
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return false;
        const std::string_view name = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (name != "row") {
            read.parameters.emplace_back(std::string(name), std::string(value));
            continue;
        }
        std::array<std::string, 5> cells;
        std::size_t from = 0;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // The first four cells end at the next '|'; the fifth takes the rest and must contain
            // no '|'. "1|a|2|b|3" gives five cells, "1|a|2|b" fails at the fourth cell, and
            // "1|a|2|b|3|4" fails at the fifth.
            const std::size_t bar = c + 1 < cells.size() ? value.find('|', from) : value.size();
            if (bar == std::string_view::npos || (c + 1 == cells.size() && value.find('|', from) != std::string_view::npos))
                return false;
            if (!UnescapeRowText(value.substr(from, bar - from), cells[c]))
                return false;
            from = bar + 1;
        }
        read.rows.push_back(std::move(cells));
    }
    content = std::move(read);
    return true;
}

// Parameters are matched by name with a linear search, and a duplicate name matches the first one
// found. Rows are matched by position, and their names are 1-based row numbers. A row present on
// one side only is marked changed in all five cells.
std::vector<RevisionCompareLine> CompareRevisions(const RevisionContent& left, const RevisionContent& right)
{
    std::vector<RevisionCompareLine> lines;
    // Parameters in the left revision's order, then any only the right has.
    auto find = [](const RevisionContent& c, const std::string& name) -> const std::string* {
        for (const auto& [n, v] : c.parameters)
            if (n == name)
                return &v;
        return nullptr;
    };
    for (const auto& [name, value] : left.parameters) {
        RevisionCompareLine l;
        l.name = name;
        l.left[0] = value;
        if (const std::string* other = find(right, name))
            l.right[0] = *other;
        else
            l.onlyLeft = true;
        l.changed[0] = l.onlyLeft || l.left[0] != l.right[0];
        lines.push_back(std::move(l));
    }
    for (const auto& [name, value] : right.parameters) {
        if (find(left, name) != nullptr)
            continue;
        RevisionCompareLine l;
        l.name = name;
        l.right[0] = value;
        l.onlyRight = true;
        l.changed[0] = true;
        lines.push_back(std::move(l));
    }
    const std::size_t rows = std::max(left.rows.size(), right.rows.size());
    for (std::size_t r = 0; r < rows; ++r) {
        RevisionCompareLine l;
        l.isRow = true;
        l.name = FormatInt(static_cast<long long>(r) + 1);
        l.onlyLeft = r >= right.rows.size();
        l.onlyRight = r >= left.rows.size();
        if (!l.onlyRight)
            l.left = left.rows[r];
        if (!l.onlyLeft)
            l.right = right.rows[r];
        for (std::size_t c = 0; c < 5; ++c)
            l.changed[c] = l.onlyLeft || l.onlyRight || l.left[c] != l.right[c];
        lines.push_back(std::move(l));
    }
    return lines;
}

std::string Sha256Hex(std::string_view bytes)
{
    // A function-local static runs sodium_init once, even with concurrent first calls; its result
    // is not checked.
    static const int ready = sodium_init();
    (void)ready;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    // Writes the high nibble first, so byte 0x3a becomes "3a" and the 32-byte digest becomes 64
    // characters.
    for (unsigned char b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::string EscapeRowText(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '|':
            out += "\\p";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Inverse of EscapeRowText. It rejects a trailing lone backslash and any escape other than \\, \p,
// \n and \r.
bool UnescapeRowText(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 'p':
            out += '|';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace lumetra
