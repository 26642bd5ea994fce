// The main window's number fields as the operator typed them. A field is
// taken only when its whole text is a number of 0 or more: nothing typed is
// ever silently dropped, cut or read as 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumetra {

// Blanks around the number are fine; a decimal point, no comma, no exponent
// beyond what stays finite, no sign other than a leading "+".
std::optional<double> ParseFieldNumber(std::string_view text);

// The same for a whole number an int holds ("987", not "987.6").
std::optional<int> ParseWholeFieldNumber(std::string_view text);

// A finite number with an optional sign, nothing else but blanks around it.
std::optional<double> ParseSignedFieldNumber(std::string_view text);

// The refusal (DLG_TEXT_COM_43) of field `label` holding `text`.
std::string FieldRefusal(std::string_view label, std::string_view text);

} // namespace lumetra
