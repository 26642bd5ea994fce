// Qt's own texts (the buttons of message boxes, the editors' context menus)
// in the operator's language, from Debian's Qt translations.
#pragma once

#include <QTranslator>

#include <memory>

namespace lumetra {

// Installs them on the application for language index `languageType`;
// nullptr where Qt has no translation (English, Indonesian) or none is
// installed. The translator leaves the application when destroyed.
std::unique_ptr<QTranslator> InstallQtTranslations(int languageType);

} // namespace lumetra
