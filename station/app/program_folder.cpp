#include "station/app/program_folder.h"

#include <QApplication>
#include <QMessageBox>

#include <cstring>

#include "station/link/folder_trust.h"
#include "station/link/log_categories.h"
#include "station/link/orvix_log.h"
#include "station/ui/message_box.h"

FolderTrust checkProgramFolder(const QString& folder) {
    const FolderOwnership ownership = folderOwnership(folder);
    switch (ownership.fault) {
    case FolderFault::none:
        return {};
    case FolderFault::unreadable:
        return {false, QString::fromLocal8Bit(std::strerror(ownership.error))};
    case FolderFault::otherOwner:
        return {false, QStringLiteral("папка принадлежит другому пользователю (uid %1)").arg(ownership.owner)};
    case FolderFault::othersWrite:
        return {false, QStringLiteral("в неё могут писать все пользователи")};
    case FolderFault::groupWrite:
        return {false, QStringLiteral("в неё может писать группа")};
    }
    return {};
}

QString programFolderWarning(const QString& folder, const FolderTrust& trust) {
    return QStringLiteral("Папка программы %1 небезопасна: %2. Другие пользователи могут подменить её файлы. "
                          "Журналы пишутся только в собственные файлы станции; папка не добавлена в PATH, "
                          "модули Qt и GStreamer из неё не загружаются.")
        .arg(folder, trust.reason);
}

void warnAboutProgramFolder(const QString& folder, const FolderTrust& trust) {
    if (trust.trusted) return;
    const QString text = programFolderWarning(folder, trust);
    qCWarning(lcMain).noquote() << text;
    orvLog(text);
    if (qApp == nullptr) return;
    ruNotice(nullptr, QMessageBox::Warning, QStringLiteral("Tarvex.Velto - Предупреждение"),
             text + QStringLiteral("\n\nЗакройте папку для записи другим (chmod go-w) или установите программу "
                                   "в папку, которой владеете только вы."));
}
