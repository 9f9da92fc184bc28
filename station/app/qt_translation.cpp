#include "station/app/qt_translation.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installQtTranslation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    // The locale's own names are tried first; the lookup ends with the
    // plain "qtbase_ru", so the Russian texts load whatever the locale.
    if (!translator->load(QLocale(), QStringLiteral("qtbase_ru"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    app.installTranslator(translator);
    return true;
}
