// SSH transfers through the station's tunnel for the soak: a real sshd
// behind the board, and a real ssh that connects to the tunnel's local
// listener, copying a file of random bytes up and down in turn; each copy
// is checked against the original's SHA-256. Runs on the GUI thread, one
// transfer at a time.
#pragma once

#include <QObject>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <string>

#include "tests/console/sshd_server.h"
#include "tests/console/temp_dir.h"

namespace orvix::test {

class TunnelTransfers : public QObject {
    Q_OBJECT

public:
    TunnelTransfers();
    ~TunnelTransfers() override;

    // Starts sshd and writes the file of `mebibytes` MiB; false with the
    // reason when this host cannot run sshd or it does not come up.
    bool start(int mebibytes, std::string& reason);
    // "127.0.0.1:port" of the sshd, for the board's SSH channels.
    std::string sshTarget() const;
    // Starts the next transfer through the tunnel's port; false while one
    // is still running.
    bool begin(quint16 tunnelPort);
    bool busy() const { return process_ != nullptr; }
    // Kills a transfer still running (counted as failed).
    void abort();

    int started() const { return started_; }
    int finished() const { return finished_; }
    int matched() const { return matched_; }
    // One line per transfer that failed or did not match.
    const QStringList& failures() const { return failures_; }

private:
    void onFinished(int exitCode, QProcess::ExitStatus status);

    console::testing::TempDir dir_;
    console::testing::SshServer sshd_{dir_};
    std::string want_;
    std::unique_ptr<QProcess> process_;
    bool upload_ = false;
    std::string result_;
    int started_ = 0, finished_ = 0, matched_ = 0;
    QStringList failures_;
};

}  // namespace orvix::test
