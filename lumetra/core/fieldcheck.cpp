/*
 * Parses the text of number fields. Spaces and tabs are trimmed, an allowed sign is taken off, and
 * std::from_chars must consume the rest as a finite number. The unsigned, signed and whole-number
 * variants share this path and differ in the sign they accept and the checks made after parsing.
 */
#include "fieldcheck.h"

#include "languagetext.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace lumetra {

namespace {

std::string_view Trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The whole of `text` as a finite number without a sign.
std::optional<double> Unsigned(std::string_view text)
{
    // from_chars would itself accept a leading '-', so every sign is refused here and left to the
    // callers.
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    double value = 0;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data(), last, value, std::chars_format::general);
    // The end test refuses trailing text such as "12abc". "1e400" fails as out of range, and "inf"
    // or "nan" fail the finite test.
    if (ec != std::errc() || end != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<double> ParseFieldNumber(std::string_view text)
{
    text = Trimmed(text);
    // Only one '+' is removed, so in "++5" the second '+' reaches Unsigned and is refused.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const std::optional<double> value = Unsigned(text);
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

std::optional<double> ParseSignedFieldNumber(std::string_view text)
{
    text = Trimmed(text);
    // The sign is read before it is removed, so " -2.5 " gives -2.5.
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    const std::optional<double> value = Unsigned(text);
    if (!value)
        return std::nullopt;
    return negative ? -*value : *value;
}

std::optional<int> ParseWholeFieldNumber(std::string_view text)
{
    const std::optional<double> value = ParseFieldNumber(text);
    // "987.6" fails the trunc test, and "3e9" fails the int range test.
    if (!value || *value != std::trunc(*value) || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

std::string FieldRefusal(std::string_view label, std::string_view text)
{
    return FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_43"), {label, text});
}

} // namespace lumetra
