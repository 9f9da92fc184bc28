#include "station/app/qt_translation.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installQtTranslation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    // The locale's own names are tried first, then the plain "qtbase_ru":
    // Qt 6.4's locale lookup does not end with the plain name itself, and
    // the Russian texts must load whatever the locale (C in a service, en
    // on many desktops).
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QLocale(), QStringLiteral("qtbase_ru"), QStringLiteral("_"), folder) &&
        !translator->load(QStringLiteral("qtbase_ru"), folder)) {
        delete translator;
        return false;
    }
    app.installTranslator(translator);
    return true;
}
