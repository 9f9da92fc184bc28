// The window lists logs only from a telem_logs folder of the operator's own
// that no one else may write: another user's folder, or one that every user
// may add files to, shows nothing and says why; a link or anything but a
// plain file of the operator's own is never listed.
#include "tests/viewer/viewer_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/common/unprivileged.h"

namespace tarvex::viewer_test {
namespace {

std::string systemText(const std::string& call) { return call + ": " + std::strerror(errno); }

// Makes the folder (when `makeFolder` is set) and writes the file in it as the
// unprivileged user; empty when done, else what failed.
std::string writeAsNobody(const QString& folder, bool makeFolder, const QString& name, const QByteArray& bytes) {
    const std::string dir = QFile::encodeName(folder).toStdString();
    const std::string path = dir + "/" + QFile::encodeName(name).toStdString();
    return orvix::testing::runUnprivileged({}, [&] {
        if (makeFolder && ::mkdir(dir.c_str(), 0755) != 0) return systemText("mkdir " + dir);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return systemText("open " + path);
        const bool whole = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) == bytes.size();
        ::close(fd);
        return whole ? std::string() : systemText("write " + path);
    });
}

std::string linkAsNobody(const QString& target, const QString& at) {
    const std::string from = QFile::encodeName(target).toStdString();
    const std::string to = QFile::encodeName(at).toStdString();
    return orvix::testing::runUnprivileged({}, [&] {
        return ::symlink(from.c_str(), to.c_str()) == 0 ? std::string() : systemText("symlink " + to);
    });
}

QByteArray forgedLog() {
    StationLog log;
    QString error;
    EXPECT_TRUE(writeStationLog({eventAt(kTen, "SESSION", "start"), pingAt(kTen + 100, 999)}, log, error))
        << error.toStdString();
    return log.bytes;
}

// The window shows no log and says why the folder was refused.
void expectRefused(const QComboBox* list, const TelemWindow& window, const QString& reason) {
    EXPECT_EQ(list->count(), 0);
    EXPECT_TRUE(window.loadedEntries().isEmpty());
    const QString said = window.findChild<QLabel*>(QStringLiteral("infoLabel"))->text();
    EXPECT_EQ(said.toStdString(), QStringLiteral("Папка telem_logs небезопасна: %1.\nДругие пользователи могут "
                                                 "подменить её файлы; журналы из неё не показываются.")
                                      .arg(reason)
                                      .toStdString());
}

TEST_F(ViewerTest, AnotherUsersLogFolderShowsNothingAndSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    const QString folder = appDir.path() + QStringLiteral("/telem_logs");
    // The program folder lets anyone add a folder, as /tmp does.
    ASSERT_EQ(::chmod(QFile::encodeName(appDir.path()).constData(), 01777), 0);
    ASSERT_EQ(writeAsNobody(folder, true, logName(10), forgedLog()), "");
    open();
    expectRefused(logCombo(), *window, QStringLiteral("папка принадлежит другому пользователю (uid 65534)"));
    // The reason fits the window as it is.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), QSize(1180, 560));
    ::chmod(QFile::encodeName(appDir.path()).constData(), 0700);
}

TEST_F(ViewerTest, ALogFolderEveryoneMayWriteShowsNothingAndSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    const QString own = addLog(logName(10), {eventAt(kTen, "SESSION", "start")});
    const QString folder = appDir.path() + QStringLiteral("/telem_logs");
    ASSERT_EQ(::chmod(QFile::encodeName(appDir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    ASSERT_EQ(linkAsNobody(QStringLiteral("/dev/zero"), folder + QLatin1Char('/') + logName(20)), "");
    ASSERT_EQ(writeAsNobody(folder, false, logName(30), forgedLog()), "");
    open();
    expectRefused(logCombo(), *window, QStringLiteral("в неё могут писать все пользователи"));

    // Closed to others again, it lists the operator's own log and nothing
    // that is not a plain file of the operator's own.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    QTest::mouseClick(child<QPushButton>("refreshButton"), Qt::LeftButton);
    ASSERT_EQ(logCombo()->count(), 1);
    EXPECT_EQ(logCombo()->currentData().toString(), own);
    EXPECT_EQ(window->loadedEntries().size(), 1);
    ::chmod(QFile::encodeName(appDir.path()).constData(), 0700);
}

}  // namespace
}  // namespace tarvex::viewer_test
