/*
 * Turns the reason text from orvix::foreignFolderReason into a verdict, and a verdict against the
 * folder into one Russian text for the log category, orvLog and a message box. The warning takes
 * the verdict as an argument and does not check the folder again, so the caller passes both for
 * the same folder.
 */
#include "station/app/program_folder.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include "overlay/client/own_file.h"
#include "station/base/log_categories.h"
#include "station/base/orvix_log.h"
#include "station/ui/message_box.h"

FolderTrust checkProgramFolder(const QString& folder) {
    const std::string reason = orvix::foreignFolderReason(QFile::encodeName(folder).toStdString());
    // An empty reason means no objection, which is what a default FolderTrust says.
    if (reason.empty()) return {};
    return {false, QString::fromStdString(reason)};
}

QString programFolderWarning(const QString& folder, const FolderTrust& trust) {
    return QStringLiteral("Папка программы %1 небезопасна: %2. Другие пользователи могут подменить её файлы. "
                          "Журналы пишутся только в собственные файлы станции; папка не добавлена в PATH, "
                          "модули Qt и GStreamer из неё не загружаются, ключ сети из неё не читается.")
        .arg(folder, trust.reason);
}

void warnAboutProgramFolder(const QString& folder, const FolderTrust& trust) {
    if (trust.trusted) return;
    const QString text = programFolderWarning(folder, trust);
    qCWarning(lcMain).noquote() << text;
    orvLog(text);
    // Both log lines are out by now, so a call without a QApplication loses only the box.
    if (qApp == nullptr) return;
    ruNotice(nullptr, QMessageBox::Warning, QStringLiteral("Tarvex.Velto - Предупреждение"),
             text + QStringLiteral("\n\nЗакройте папку для записи другим (chmod go-w) или установите программу "
                                   "в папку, которой владеете только вы."));
}
