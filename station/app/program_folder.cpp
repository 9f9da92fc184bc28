#include "station/app/program_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <cerrno>
#include <cstring>

#include "station/link/log_categories.h"
#include "station/link/orvix_log.h"
#include "station/ui/message_box.h"

FolderTrust checkProgramFolder(const QString& folder) {
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return {false, QString::fromLocal8Bit(std::strerror(errno))};
    if (st.st_uid != ::geteuid())
        return {false, QStringLiteral("папка принадлежит другому пользователю (uid %1)").arg(st.st_uid)};
    if ((st.st_mode & S_IWOTH) != 0) return {false, QStringLiteral("в неё могут писать все пользователи")};
    if ((st.st_mode & S_IWGRP) != 0) return {false, QStringLiteral("в неё может писать группа")};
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
