// A process of the unprivileged user "nobody" that takes something the
// station also wants (a port, a lock name) and holds it while the object
// lives: a small Python script, started through setpriv, that prints
// "holding" once it has what it wants and ends when its input closes.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <string>

namespace orvix::testing {

class NobodyProcess {
public:
    // script takes its arguments from sys.argv[1:]; the lines that print
    // "holding" and wait for the end of input are added here.
    NobodyProcess(const QString& script, const QStringList& arguments, int timeoutMs = 60000) {
        const QString whole = script + QStringLiteral("\nprint('holding', flush=True)\nimport sys\nsys.stdin.read()\n");
        process_.start(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                   QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                                   QStringLiteral("-c"), whole} +
                           arguments);
        QByteArray out;
        (void)QTest::qWaitFor(
            [&] {
                out += process_.readAllStandardOutput();
                return out.contains("holding") || process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
        holding_ = out.contains("holding");
        if (!holding_) error_ = process_.readAllStandardError().toStdString();
    }
    ~NobodyProcess() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000)) process_.kill();
        process_.waitForFinished(5000);
    }
    NobodyProcess(const NobodyProcess&) = delete;
    NobodyProcess& operator=(const NobodyProcess&) = delete;

    bool holding() const { return holding_; }
    const std::string& error() const { return error_; }

    // Listens on 127.0.0.1 at each port given.
    static QString tcpListeners() {
        return QStringLiteral(
            "import socket, sys\n"
            "held = []\n"
            "for port in sys.argv[1:]:\n"
            "    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
            "    s.bind(('127.0.0.1', int(port)))\n"
            "    s.listen(4)\n"
            "    held.append(s)\n");
    }
    // Binds and listens on each abstract Unix socket name given.
    static QString abstractListeners() {
        return QStringLiteral(
            "import socket, sys\n"
            "held = []\n"
            "for name in sys.argv[1:]:\n"
            "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "    s.bind('\\0' + name)\n"
            "    s.listen(4)\n"
            "    held.append(s)\n");
    }

private:
    QProcess process_;
    bool holding_ = false;
    std::string error_;
};

}  // namespace orvix::testing
