// Board reboot and board software update: the reboot request and its
// time-out, the board manifest on the update host, and the update's
// progress polled from the board until it reports its new version.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QtNumeric>

#include <algorithm>
#include <cmath>
#include <optional>

#include "overlay/protocol/deployment.h"
#include "station/ui/board_manifest.h"
#include "station/ui/message_box.h"
#include "station/ui/settings_dialog.h"
#include "station/ui/settings_messages.h"
#include "station/update/update_limits.h"
#include "station/update/update_manager.h"

namespace {

// The board manifest lives on the host of the station's own update
// manifest (TARVEX_UPDATE_URL names it when set), always over HTTPS.
QUrl boardManifestUrl() {
    // Only the host and port are taken from the variable; its scheme, path and query are dropped.
    // port() is -1 when none is given, and setPort(-1) leaves the HTTPS default in force.
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    const QUrl app(qEnvironmentVariable("TARVEX_UPDATE_URL"));
    if (app.isValid() && !app.host().isEmpty()) {
        url.setHost(app.host());
        url.setPort(app.port());
    } else {
        url.setHost(QString::fromLatin1(orvix::deploy::kUpdateHost.data(),
                                        static_cast<qsizetype>(orvix::deploy::kUpdateHost.size())));
    }
    url.setPath(QStringLiteral("/store/device.json"));
    return url;
}

// A version is dotted decimal numbers, each one a number the comparison
// reads as it is written. Anchored on the whole text: "$" alone would let
// a final line break through.
bool versionValid(const QString& version) {
    // One to eight groups of up to nine digits, so each group fits a 32-bit integer. "1.4.12"
    // passes, while "1.4.", "v2" and an empty text fail.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,9}(\\.[0-9]{1,9}){0,7}")));
    return pattern.match(version).hasMatch();
}

// A JSON number cut to a 64-bit integer; 0 for what no such integer holds.
qint64 wholeNumber(const QJsonValue& v) {
    const double d = v.toDouble();
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<qint64>(d) : 0;
}

// The share received in whole percent as the board's numbers give it
// (above 100 when more came than it announced), for any two 64-bit
// numbers with total above 0: a product past 64 bits is worked out in
// long double and kept within 64 bits.
qint64 percentOf(qint64 received, qint64 total) {
    qint64 scaled = 0;
    // qMulOverflow() returns true when the product does not fit. Usually it does: 512 of 2048
    // bytes give 51200 / 2048 = 25. The slower path is needed from about 9.2e16 bytes on.
    if (!qMulOverflow(received, qint64(100), &scaled)) return scaled / total;
    const long double share = static_cast<long double>(received) * 100 / static_cast<long double>(total);
    return static_cast<qint64>(std::clamp(share, -9.2e18L, 9.2e18L));
}

// Strict mode refuses malformed text where the tolerant default would try to repair it.
bool packageUrlValid(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Builds the box by hand because ruButtons() has to run between construction and exec(). exec()
// runs its own event loop, so timers and replies are still handled while the question is open;
// callers must not assume that the dialog's state stood still.
QMessageBox::StandardButton ask(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                QMessageBox::StandardButtons buttons, QMessageBox::StandardButton fallback) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(fallback);
    ruButtons(box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

// Gives either a complete offer or nothing, so a caller that has one needs no further checks on
// its version or URL.
std::optional<BoardOffer> parseBoardManifest(const QByteArray& json) {
    // The board manifest has the station manifest's form.
    const std::optional<UpdateManager::Offer> offer = UpdateManager::parseManifest(json);
    if (!offer || !versionValid(offer->version) || !packageUrlValid(offer->url)) return std::nullopt;
    return BoardOffer{offer->version, offer->url};
}

// The default answer is No, so a stray Enter does not interrupt the link. After a Yes the button
// stays disabled and the loader is up, and rebootTimer bounds the wait.
void SettingsDialog::onRebootClicked() {
    if (updating) return;
    if (ask(this, QMessageBox::Question, QStringLiteral("Перезагрузка борта"),
            QStringLiteral("Перезагрузить борт? Связь и видеопоток прервутся, пока устройство перезагружается."),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    rebootButton->setEnabled(false);
    setBusy(true, QStringLiteral("Перезагрузка борта…"));
    sendRequest(boardmsg::kReboot);
    rebootTimer.start();
}

// Undoes the busy state that onRebootClicked() set up, before telling the user, so that the
// command can be tried again.
void SettingsDialog::onRebootTimeout() {
    setBusy(false);
    rebootButton->setEnabled(true);
    plainNotice(this, QMessageBox::Warning, QStringLiteral("Перезагрузка борта"),
                QStringLiteral("Борт не ответил на команду перезагрузки."));
}

void SettingsDialog::onCheckUpdateClicked() {
    if (updating) return;
    // Keeps a second check from starting while this one runs; onManifestReply() enables the button
    // again on any outcome.
    checkUpdateButton->setEnabled(false);
    QNetworkRequest request(boardManifestUrl());
    // A cached manifest could hide a newly published version.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = network->get(request);
    // The manifest is read whole; whoever serves it gets no more memory
    // than a manifest needs, nor keeps the check waiting past its time.
    limitReplySize(reply, update_limits::kManifestBytes,
                   QStringLiteral("Не удалось проверить обновления — манифест обновлений больше %1.")
                       .arg(sizeText(update_limits::kManifestBytes)));
    limitReplyTime(reply, manifestDeadlineMs,
                   QStringLiteral("Не удалось проверить обновления — манифест обновлений не получен за %1.")
                       .arg(durationText(manifestDeadlineMs)));
    // finished() is emitted after failures and aborts too, so the button and the reply are always
    // dealt with in one place. With the dialog as context, the handler does not run once the
    // dialog is destroyed.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onManifestReply(reply); });
}

void SettingsDialog::onManifestReply(QNetworkReply* reply) {
    // Deletion is deferred because this runs from the reply's own signal and still reads from it
    // below.
    reply->deleteLater();
    checkUpdateButton->setEnabled(true);
    const QString title = QStringLiteral("Проверка обновлений");
    // Asked before the general error check: a reply stopped at a bound may carry an error as well,
    // and that message would hide the actual reason.
    if (const QString bound = stopText(reply); !bound.isEmpty()) {
        plainNotice(this, QMessageBox::Warning, title, bound);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // The status is present only if an HTTP response arrived; its absence tells an unreachable
        // server from one that answered with an error.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        plainNotice(this, QMessageBox::Warning, title,
                    status.isValid()
                        ? QStringLiteral("Не удалось проверить обновления — сервер обновлений ответил HTTP %1.")
                              .arg(status.toInt())
                        : QStringLiteral("Не удалось проверить обновления — сервер обновлений недоступен."));
        return;
    }
    // What the host says is checked before any of it is shown or offered.
    const std::optional<BoardOffer> offer = parseBoardManifest(reply->readAll());
    if (!offer) {
        plainNotice(this, QMessageBox::Warning, title, QStringLiteral("Некорректный манифест обновлений."));
        return;
    }
    const QString version = offer->version;
    const QString url = offer->url;
    availableVersionLabel->setText(QStringLiteral("Доступная версия: %1").arg(version));
    // An empty boardVersion means unknown, and then the update is offered whatever the comparison
    // says. With a known version, an offer that is not newer ends here with the Update button off.
    if (!isNewerVersion(version, boardVersion) && !boardVersion.isEmpty()) {
        updateButton->setEnabled(false);
        plainNotice(this, QMessageBox::Information, title,
                    QStringLiteral("У борта последняя версия: %1").arg(boardVersion));
        return;
    }
    // Stored before the question, so that after a No the Update button can still start this
    // update. targetVersion is compared at the end with the version the board reports.
    updateUrl = url;
    targetVersion = version;
    updateButton->setEnabled(true);
    if (ask(this, QMessageBox::Information, QStringLiteral("Доступно обновление"),
            QStringLiteral("Доступна новая версия борта: %1\nВерсия на борту: %2\n\nОбновить борт сейчас?")
                .arg(version, boardVersion.isEmpty() ? QStringLiteral("неизвестна") : boardVersion),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes)
        startBoardUpdate();
}

// The later way into an update, for a version found by an earlier check. Here the default is
// Cancel, whereas the question straight after a check defaults to Yes.
void SettingsDialog::onUpdateApplyClicked() {
    if (updating) return;
    const QString title = QStringLiteral("Обновление борта");
    if (targetVersion.isEmpty()) {
        plainNotice(this, QMessageBox::Information, title, QStringLiteral("Сначала нажмите «Проверить обновления»."));
        return;
    }
    if (ask(this, QMessageBox::Question, title,
            QStringLiteral("Установить обновление %1? Борт скачает его и перезапустится — на несколько секунд "
                           "прервётся связь и видеопоток.")
                .arg(targetVersion),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) == QMessageBox::Yes)
        startBoardUpdate();
}

// Enters the updating state, which blocks a reboot, another check and closing the dialog until
// stopBoardUpdate() ends it. The guard is repeated here because callers tested the flag before a
// question box that let other events run.
void SettingsDialog::startBoardUpdate() {
    if (updating) return;
    updating = true;
    missedPolls = 0;
    // A range of 0 to 0 makes Qt show a busy bar without a value, until the download gives real
    // numbers.
    progressBar->setRange(0, 0);
    progressBar->setTextVisible(false);
    setBusy(true, QStringLiteral("Запуск обновления на борту…"));
    sendRequest(boardmsg::kUpdate);
    pollTimer.start();
}

// Each tick asks first and then counts itself as missed; a status reply sets the count back to 0.
// missedPolls is therefore the number of ticks since the board last answered, and silence during
// its restart is tolerated up to the limit.
void SettingsDialog::onPollTick() {
    sendRequest(boardmsg::kUpdateStatus);
    ++missedPolls;
    // Equality changes the text on one tick only. If the limit were 5, the fifth unanswered tick
    // would do it.
    if (missedPolls == boardmsg::kPollsBeforeWaiting)
        loaderLabel->setText(QStringLiteral("Ожидание борта после перезапуска…"));
    if (missedPolls > boardmsg::kPollsBeforeGivingUp) {
        stopBoardUpdate();
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Обновление борта"),
                    QStringLiteral("Борт не вернулся после обновления. Перезагрузите его вручную."));
    }
}

// Shows the phase the board reports and ends the update on "error" or "idle". Any status proves
// that the board is answering, so the count restarts even for an unknown phase, which leaves the
// display as it is. A status that arrives after the end is ignored.
void SettingsDialog::onBoardUpdateStatus(const QJsonObject& status) {
    if (!updating) return;
    missedPolls = 0;
    const QString phase = status.value(QLatin1String("phase")).toString();
    if (phase == QLatin1String("checking")) {
        loaderLabel->setText(QStringLiteral("Проверка обновления…"));
    } else if (phase == QLatin1String("downloading")) {
        const qint64 received = wholeNumber(status.value(QLatin1String("received")));
        const qint64 total = wholeNumber(status.value(QLatin1String("total")));
        // A missing or unusable total arrives as 0 and would be a division by zero, so the text
        // then goes without a percentage.
        if (total > 0) {
            const qint64 percent = percentOf(received, total);
            progressBar->setRange(0, 100);
            progressBar->setTextVisible(false);
            // Only the bar is clamped. With 3000 received of 2000 announced, the label says 150%
            // and the bar stands at 100.
            progressBar->setValue(static_cast<int>(std::clamp<qint64>(percent, 0, 100)));
            loaderLabel->setText(QStringLiteral("Скачивание обновления… %1%").arg(percent));
        } else {
            loaderLabel->setText(QStringLiteral("Скачивание обновления…"));
        }
    } else if (phase == QLatin1String("verifying")) {
        loaderLabel->setText(QStringLiteral("Проверка файла обновления…"));
    } else if (phase == QLatin1String("installing")) {
        loaderLabel->setText(QStringLiteral("Установка обновления…"));
    } else if (phase == QLatin1String("restarting")) {
        loaderLabel->setText(QStringLiteral("Борт перезапускается…"));
    } else if (phase == QLatin1String("error")) {
        // Stopped before the notice, so that polling has ended and the loader is down when the
        // message appears.
        stopBoardUpdate();
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Обновление борта"),
                    QStringLiteral("Обновление не установлено:\n%1").arg(status.value(QLatin1String("error")).toString()));
    } else if (phase == QLatin1String("idle")) {
        // "idle" counts as the end of the update. With target 1.5.0, a board reporting 1.5.0 is
        // announced as updated; one reporting 1.4.0 is merely back online, with its version named.
        // The settings are then fetched anew from the restarted board.
        const QString current = status.value(QLatin1String("current")).toString();
        stopBoardUpdate();
        plainNotice(this, QMessageBox::Information, QStringLiteral("Обновление борта"),
                    (!targetVersion.isEmpty() && targetVersion == current)
                        ? QStringLiteral("Обновление установлено: %1").arg(current)
                        : QStringLiteral("Борт снова в сети. Версия: %1").arg(current));
        fetch();
    }
}

// The common end for success, error and giving up. Clearing the flag lets reject() close the
// dialog again, and the bar returns to its busy form for the next user of the loader.
void SettingsDialog::stopBoardUpdate() {
    updating = false;
    pollTimer.stop();
    progressBar->setRange(0, 0);
    missedPolls = 0;
    setBusy(false);
}
