/*
 * Formats numbers for dialog edit fields and parses a field's trimmed text back as one finite
 * double.
 */
#include "fieldexchange.h"

#include <QLineEdit>

#include <charconv>
#include <cmath>
#include <string>

namespace lumetra {

QString FormatDoubleField(double value)
{
    return QString::number(value, 'g', 15);
}

QString FormatIntField(int value)
{
    return QString::number(value);
}

std::optional<double> ParseDoubleField(const QString& text)
{
    std::string s = text.trimmed().toStdString();
    if (s.empty())
        return std::nullopt;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // std::from_chars refuses a leading '+', so it is skipped here. A lone "+" or "+-5" still
    // fails.
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-')
            return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    // end != last rejects trailing text such as "12abc". isfinite rejects "inf" and "nan", which
    // from_chars accepts.
    if (ec != std::errc() || end != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace lumetra
