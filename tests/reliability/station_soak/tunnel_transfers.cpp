/*
 * Runs ssh copies one after another and tallies how each ended. start() must succeed first, since
 * it brings up sshd, writes the source file and takes the hash that later copies are held to.
 * begin() then launches an ssh process and returns at once; its finished signal brings the result
 * to onFinished() through the event loop. A non-null process_ marks a transfer as running.
 */
#include "tests/reliability/station_soak/tunnel_transfers.h"

#include <QFile>

#include <cstdio>

namespace orvix::test {

using console::testing::sha256File;
using console::testing::sshSkipReason;
using console::testing::writeRandomFile;

TunnelTransfers::TunnelTransfers() = default;

TunnelTransfers::~TunnelTransfers() { abort(); }

bool TunnelTransfers::start(int mebibytes, std::string& reason) {
    reason = sshSkipReason();
    if (!reason.empty()) return false;
    if (dir_.path().empty()) {
        reason = "no temporary folder";
        return false;
    }
    if (!sshd_.start(reason)) return false;
    writeRandomFile(dir_.file("data"), mebibytes, 23);
    want_ = sha256File(dir_.file("data"));
    return true;
}

std::string TunnelTransfers::sshTarget() const { return "127.0.0.1:" + std::to_string(sshd_.port()); }

bool TunnelTransfers::begin(quint16 tunnelPort) {
    if (process_) return false;
    // Even counts upload and odd ones download: with started_ at 0 the first goes up, the next
    // down.
    upload_ = started_ % 2 == 0;
    const std::string n = std::to_string(started_);
    // The sshd runs on this host, so an upload's remote cat also writes here and both directions
    // can be hashed locally.
    result_ = dir_.file((upload_ ? "uploaded-" : "downloaded-") + n);
    // The paths are our own temporary ones; the remote command is ours too.
    const std::string command = upload_ ? "cat > " + result_ : "cat " + dir_.file("data");
    const std::vector<std::string> argv = sshd_.ssh(tunnelPort, command);
    process_ = std::make_unique<QProcess>();
    QStringList args;
    for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    if (upload_) process_->setStandardInputFile(QString::fromStdString(dir_.file("data")));
    else process_->setStandardOutputFile(QString::fromStdString(result_));
    process_->setStandardErrorFile(QString::fromStdString(dir_.file("ssh-" + n + ".err")));
    connect(process_.get(), &QProcess::finished, this, &TunnelTransfers::onFinished);
    ++started_;
    process_->start(QString::fromStdString(argv[0]), args);
    return true;
}

void TunnelTransfers::abort() {
    if (!process_) return;
    // Disconnected before the kill, or waitForFinished() could run onFinished(), which would count
    // the transfer and release process_ under this method.
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(5000);
    failures_ << QStringLiteral("transfer %1 (%2) did not end").arg(started_).arg(upload_ ? "up" : "down");
    process_.reset();
}

void TunnelTransfers::onFinished(int exitCode, QProcess::ExitStatus status) {
    ++finished_;
    const QString what = QStringLiteral("transfer %1 (%2)").arg(started_).arg(upload_ ? "up" : "down");
    if (status != QProcess::NormalExit || exitCode != 0) {
        // begin() named the file before it raised started_, so transfer 3 left its errors in
        // ssh-2.err.
        QFile err(QString::fromStdString(dir_.file("ssh-" + std::to_string(started_ - 1) + ".err")));
        const QString text = err.open(QIODevice::ReadOnly) ? QString::fromUtf8(err.readAll()).trimmed() : QString();
        failures_ << QStringLiteral("%1: ssh exit %2 %3").arg(what).arg(exitCode).arg(text);
    } else if (sha256File(result_) != want_) {
        failures_ << QStringLiteral("%1: checksum differs").arg(what);
    } else {
        ++matched_;
    }
    std::remove(result_.c_str());
    // Deleted later: this runs inside the process's own signal.
    process_.release()->deleteLater();
}

}  // namespace orvix::test
