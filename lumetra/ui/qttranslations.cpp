/*
 * Loads Qt's own qtbase translation for the operator's language from Qt's translations folder,
 * installs it on the application, and hands ownership to the caller.
 */
#include "qttranslations.h"

#include "languagetext.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include <array>

namespace lumetra {

std::unique_ptr<QTranslator> InstallQtTranslations(int languageType)
{
    // By language index; empty where Qt's own English stays.
    static constexpr std::array<const char*, 8> kQtLocales = {"zh_CN", "", "hu", "", "de", "es", "ru", "fr"};
    // The normalized language type indexes the eight locales, so it must lie between 0 and 7. An
    // empty locale means no translator is created.
    const char* locale = kQtLocales[static_cast<size_t>(NormalizeLanguageType(languageType))];
    if (*locale == '\0')
        return nullptr;
    auto translator = std::make_unique<QTranslator>();
    // When loading fails, nullptr is returned and the unique_ptr deletes the translator before
    // anything is installed.
    if (!translator->load(QStringLiteral("qtbase_") + QLatin1String(locale),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return nullptr;
    QCoreApplication::installTranslator(translator.get());
    return translator;
}

} // namespace lumetra
