// Texts of the waveform copy, exchange, process sheet and manual: the
// language file's, or the built-in Chinese where a file predates the key.
#pragma once

#include "languagetext.h"

#include <QString>

#include <string>

namespace lumetra {

inline QString ExchangeText(int number, const char* builtIn)
{
    return QString::fromStdString(LanguageTable::Instance().TextOr("DLG_TEXT_COM_" + std::to_string(number), builtIn));
}

inline QString KeyText(const char* key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

} // namespace lumetra
