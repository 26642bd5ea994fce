// Numbers in the dialogs' edit fields: shown with up to 15 significant
// digits, read back from the text the operator left there.
#pragma once

#include <QString>

#include <optional>

class QLineEdit;

namespace lumetra {

QString FormatDoubleField(double value);
QString FormatIntField(int value);

// A field that must hold a number and nothing else (blanks around it are
// fine); nullopt for empty text, text after the number or a value that is
// not finite.
std::optional<double> ParseDoubleField(const QString& text);

} // namespace lumetra
