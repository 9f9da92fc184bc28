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
        output_ = out;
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
    // What the script printed so far.
    QByteArray output() {
        output_ += process_.readAllStandardOutput();
        return output_;
    }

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

    // Binds a UDP socket to the address and port given, without address
    // reuse (and to the network device named third, if one is), and prints
    // "received" once a datagram arrives; a refused bind prints "refused"
    // and ends the script before "holding".
    static QString udpHolder() {
        return QStringLiteral(
            "import socket, sys, threading\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "if len(sys.argv) > 3:\n"
            "    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[3].encode())\n"
            "try:\n"
            "    s.bind((sys.argv[1], int(sys.argv[2])))\n"
            "except OSError as e:\n"
            "    print('refused', e.errno, flush=True)\n"
            "    sys.exit(0)\n"
            "def take():\n"
            "    s.recv(65536)\n"
            "    print('received', flush=True)\n"
            "    while True:\n"
            "        s.recv(65536)\n"
            "threading.Thread(target=take, daemon=True).start()\n");
    }
    // Sends datagrams of the size given to 127.0.0.1 at the port given as
    // fast as it can, from one process per socket, until its input closes:
    //   PORT PROCESSES SIZE
    static QString udpFlood() {
        return QStringLiteral(
            "import multiprocessing, socket, sys\n"
            "def flood(port, size):\n"
            "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "    data = bytes([0x80, 0x60]) + bytes(size - 2)\n"
            "    while True:\n"
            "        try:\n"
            "            s.sendto(data, ('127.0.0.1', port))\n"
            "        except OSError:\n"
            "            pass\n"
            "for _ in range(int(sys.argv[2])):\n"
            "    multiprocessing.Process(target=flood, args=(int(sys.argv[1]), int(sys.argv[3])), daemon=True).start()\n");
    }

private:
    QProcess process_;
    QByteArray output_;
    bool holding_ = false;
    std::string error_;
};

}  // namespace orvix::testing
