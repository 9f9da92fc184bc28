// The settings requests and the dispatch of the board's replies: fetching
// the options and settings, saving, rescanning the video devices.
#include <QCheckBox>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "station/ui/message_box.h"
#include "station/ui/settings_dialog.h"
#include "station/ui/settings_messages.h"

// Both flags are cleared before the requests go out, and onControlReply ends the busy state only
// once both are set again, so the two answers may come in either order. The flags stay set after a
// finished fetch, which lets a later rescan end through the same check.
void SettingsDialog::fetch() {
    gotOptions = false;
    gotSettings = false;
    sendRequest(boardmsg::kGetOptions);
    sendRequest(boardmsg::kGetSettings);
    setBusy(true, QStringLiteral("Загрузка настроек…"));
    fetchTimer.start();
}

void SettingsDialog::save() {
    // Save is enabled only with a parsed settings document; a press that
    // comes some other way (Enter) finds nothing to send either.
    if (!settingsParsed || !socketReady) return;
    // Numbers are checked before the WiFi question, so nobody is asked to confirm settings that
    // cannot be sent yet.
    if (const QString problem = typedNumbersProblem(); !problem.isEmpty()) {
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Настройки борта"), problem);
        return;
    }
    // Asked only when the access point was on and its box is now clear. Cancel is the default
    // button, so Enter keeps the access point; any answer but Yes ticks the box again and sends
    // nothing.
    if (!wifiApBox->isChecked() && wifiApWasOn) {
        QMessageBox ask(QMessageBox::Warning, QStringLiteral("Выключить WiFi AP?"),
                        QStringLiteral("Можно потерять прямой доступ по WiFi — устройство останется доступным только "
                                       "через Ethernet/существующую сеть.\n\nПродолжить?"),
                        QMessageBox::Yes | QMessageBox::Cancel, this);
        ask.setDefaultButton(QMessageBox::Cancel);
        ruButtons(ask);
        if (ask.exec() != QMessageBox::Yes) {
            wifiApBox->setChecked(true);
            return;
        }
    }
    // The JSON follows the tag without a separator, as in SETS{...}. The board's own settings
    // message bears the same tag; only the direction tells the two apart.
    sendRequest(QByteArray(boardmsg::kSetSettings) + QJsonDocument(currentSettings()).toJson(QJsonDocument::Compact));
    setBusy(true, QStringLiteral("Сохранение настроек…"));
    saveTimer.start();
}

// A rescan has no reply tag of its own: the next options message re-enables the button and stops
// rescanTimer in onControlReply.
void SettingsDialog::onRescanClicked() {
    rescanButton->setEnabled(false);
    sendRequest(boardmsg::kRescan);
    setBusy(true, QStringLiteral("Поиск видеоадаптеров…"));
    rescanTimer.start();
}

// Replies from other boards are dropped. The tags tested here all differ within their four
// characters, so no branch can hide another.
void SettingsDialog::onControlReply(quint64 fromMac, const QByteArray& raw) {
    if (fromMac != mac) return;
    const auto fetched = [this] {
        if (!gotOptions || !gotSettings) return;
        fetchTimer.stop();
        setBusy(false);
    };
    if (raw.startsWith(boardmsg::kOptions)) {
        applyOptions(boardmsg::payloadObject(raw));
        rescanButton->setEnabled(true);
        rescanTimer.stop();
        gotOptions = true;
        fetched();
    } else if (raw.startsWith(boardmsg::kSettings)) {
        // A document that does not parse still counts as the settings answer, but settingsParsed
        // is then false and save sends nothing. Settings that arrive while the options are still
        // empty are only kept here, not applied.
        settings = boardmsg::payloadObject(raw, &settingsParsed);
        if (!options.isEmpty()) applySettings(settings);
        gotSettings = true;
        fetched();
    } else if (raw.startsWith(boardmsg::kSettingsStored)) {
        saveTimer.stop();
        setBusy(false);
        plainNotice(this, QMessageBox::Information, QStringLiteral("Настройки борта"),
                    QStringLiteral("Настройки применены."));
        accept();
    } else if (raw.startsWith(boardmsg::kSettingsRefused)) {
        // Unlike a stored reply, a refusal leaves the dialog open, so the entries can be corrected
        // and saved again.
        saveTimer.stop();
        setBusy(false);
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Настройки борта"),
                    QStringLiteral("Борт отклонил настройки: %1").arg(boardmsg::payloadText(raw)));
    } else if (raw.startsWith(boardmsg::kUpdateStarted)) {
        loaderLabel->setText(QStringLiteral("Борт обновляется…"));
    } else if (raw.startsWith(boardmsg::kUpdateRefused)) {
        stopBoardUpdate();
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Обновление борта"),
                    QStringLiteral("Борт отклонил обновление: %1").arg(boardmsg::payloadText(raw)));
    } else if (raw.startsWith(boardmsg::kUpdateState)) {
        onBoardUpdateStatus(boardmsg::payloadObject(raw));
    } else if (raw.startsWith(boardmsg::kRebootAccepted)) {
        rebootTimer.stop();
        loaderLabel->setText(QStringLiteral("Борт перезагружается…"));
        plainNotice(this, QMessageBox::Information, QStringLiteral("Перезагрузка борта"),
                    QStringLiteral("Борт перезагружается — связь и видеопоток восстановятся после его запуска."));
        accept();
    }
}
