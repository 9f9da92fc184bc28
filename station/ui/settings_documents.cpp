// The options and settings documents and the widgets they fill: the choice
// lists, the video cascades (device, format, resolution, frame rate), the
// baud rates by protocol, and the settings document built back from the
// widgets.
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>

#include "station/ui/settings_dialog.h"

namespace {

// The typed numbers' ranges. The bitrate is in kbit/s; a failsafe time-out
// is in seconds, 0 meaning no time-out.
constexpr int kMinBitrate = 100;
constexpr int kMaxBitrate = 50000;
// One hour, the upper bound for both failsafe time-outs.
constexpr int kMaxTimeout = 3600;

// Base-10 text as a 32-bit integer; 0 for anything else.
int textAsInt(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // Text beyond the 32-bit range fails to parse and also gives 0, and so does the empty text of
    // a list box with no entries.
    return ok ? value : 0;
}

// The settings document names a video format by media type, while the entries of the format list
// carry the codes from the options. "video/x-raw" becomes "YUYV" so that it can be found in the
// list; a name outside the two pairs passes through unchanged.
QString formatCodeOf(const QString& videoFormat) {
    if (videoFormat == QLatin1String("image/jpeg")) return QStringLiteral("MJPG");
    if (videoFormat == QLatin1String("video/x-raw")) return QStringLiteral("YUYV");
    return videoFormat;
}

// Inverse of formatCodeOf for the same two pairs. Both must change together, or a format loaded
// from the board would be sent back under another name.
QString videoFormatOf(const QString& code) {
    if (code == QLatin1String("MJPG")) return QStringLiteral("image/jpeg");
    if (code == QLatin1String("YUYV")) return QStringLiteral("video/x-raw");
    return code;
}

void selectData(QComboBox* box, const QString& value) {
    const int i = box->findData(value, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A value the list does not hold leaves the current choice as it was, with no error.
    if (i >= 0) box->setCurrentIndex(i);
}

void selectText(QComboBox* box, const QString& value) {
    const int i = box->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (i >= 0) box->setCurrentIndex(i);
}

// currentSettings splits this text at the "x" to get the two numbers back, so both places must
// agree on the form, such as "1280x720".
QString resolutionText(qint64 width, qint64 height) { return QStringLiteral("%1x%2").arg(width).arg(height); }

// The element of a list at the box's current index, when there is one.
bool inRange(int index, const QJsonArray& list) { return index >= 0 && index < list.size(); }

QString currentData(const QComboBox* box) { return box->currentData().toString(); }

// Typed into a field, read by the rules above; a refusal text when it is
// not a whole number in [min, max]. A field still holding what the board's
// settings put there is the board's own value (a missing one shows "0"):
// it goes back as it came, whatever its range.
QString numberProblem(const QString& typed, const QString& fromBoard, int min, int max, const QString& what) {
    // With a board value of 60000 kbit/s the untouched field passes although the limit is 50000;
    // once the operator types 60001 it is refused.
    if (typed == fromBoard) return {};
    bool ok = false;
    const int value = typed.trimmed().toInt(&ok, 10);
    if (ok && value >= min && value <= max) return {};
    return what;
}

}  // namespace

void SettingsDialog::applyOptions(const QJsonObject& obj) {
    // Stored before any list is filled, because the rebuild methods below read the options member
    // and not the argument.
    options = obj;
    // Filling the boxes changes their current index. While this flag is set, the device, format
    // and resolution slots return at once and do not cascade from half-filled lists.
    loading = true;
    modeBox->clear();
    for (const QJsonValue& v : obj.value(QLatin1String("modes")).toArray()) {
        const QString code = v.toString();
        modeBox->addItem(code == QLatin1String("tx") ? QStringLiteral("Передатчик") : QStringLiteral("Полётный контроллер"),
                         code);
    }
    protocolBox->clear();
    for (const QJsonValue& v : obj.value(QLatin1String("protocols")).toArray()) {
        const QString code = v.toString();
        protocolBox->addItem(code.toUpper(), code);
    }
    // Depends on the current protocol, so it comes after the protocol list is filled, as does the
    // baud list below.
    updateModeVisibility();
    serialBox->clear();
    for (const QJsonValue& v : obj.value(QLatin1String("serial_ports")).toArray()) serialBox->addItem(v.toString());
    rebuildBaudList();
    packetRateBox->clear();
    for (const QJsonValue& v : obj.value(QLatin1String("packet_rates")).toArray())
        packetRateBox->addItem(QString::number(v.toInteger()));
    // The rows follow the order of the "video_devices" array one to one. The cascades use the row
    // number as an index into that array, so sorting or filtering this list would pair a camera
    // with another one's formats.
    cameraBox->clear();
    for (const QJsonValue& v : obj.value(QLatin1String("video_devices")).toArray()) {
        const QJsonObject device = v.toObject();
        cameraBox->addItem(device.value(QLatin1String("name")).toString(), device.value(QLatin1String("path")).toString());
    }
    rebuildVideoCascades();
    loading = false;
    // Refilling the lists dropped their selections, so the kept settings are applied again. This
    // also covers settings that came before there were lists to select from.
    if (!settings.isEmpty()) applySettings(settings);
}

// Goes from the governing choice to the dependent one, since a value can be selected only after
// its list has been filled. A missing key reads as empty text, 0 or false.
void SettingsDialog::applySettings(const QJsonObject& obj) {
    loading = true;
    boardVersion = obj.value(QLatin1String("version")).toString();
    boardVersionLabel->setText(boardVersion.isEmpty() ? QStringLiteral("Версия на борту: неизвестна (старая прошивка)")
                                                      : QStringLiteral("Версия на борту: %1").arg(boardVersion));
    selectData(modeBox, obj.value(QLatin1String("mode")).toString());
    selectData(protocolBox, obj.value(QLatin1String("protocol")).toString());
    // Called directly because selecting the protocol that is already current emits no change
    // signal. For "mavlink" with 115200 the list must hold that rate before it is selected below.
    rebuildBaudList();
    updateModeVisibility();
    selectText(serialBox, obj.value(QLatin1String("serial_port")).toString());
    selectText(baudBox, QString::number(obj.value(QLatin1String("baud_rate")).toInteger()));
    selectText(packetRateBox, QString::number(obj.value(QLatin1String("packet_rate")).toInteger()));
    selectData(cameraBox, obj.value(QLatin1String("video_device")).toString());
    // The video slots are idle while loading is set, so the cascade is run by hand after each
    // choice: here the camera gives the formats, then the chosen format gives the resolutions, and
    // last the chosen resolution gives the frame rates.
    rebuildVideoCascades();
    selectData(formatBox, formatCodeOf(obj.value(QLatin1String("video_format")).toString()));
    rebuildVideoCascades();
    selectText(resolutionBox, resolutionText(obj.value(QLatin1String("rtp_width")).toInteger(),
                                             obj.value(QLatin1String("rtp_height")).toInteger()));
    rebuildVideoCascades();
    selectText(fpsBox, QString::number(obj.value(QLatin1String("rtp_fps")).toInteger()));
    // Kept exactly as shown in the field, since numberProblem compares texts to tell whether the
    // operator changed the number.
    boardBitrateText = QString::number(obj.value(QLatin1String("rtp_bitrate")).toInteger());
    bitrateBox->setEditText(boardBitrateText);
    failsafeBox->setChecked(obj.value(QLatin1String("failsafe_enabled")).toBool());
    wifiApBox->setChecked(obj.value(QLatin1String("wifi_ap_enabled")).toBool());
    // Holds the board's own state apart from the check box, which the operator may change before
    // saving.
    wifiApWasOn = wifiApBox->isChecked();
    boardFailsafeTimeoutText = QString::number(obj.value(QLatin1String("failsafe_timeout")).toInteger());
    failsafeTimeoutEdit->setText(boardFailsafeTimeoutText);
    joystickFailsafeBox->setChecked(obj.value(QLatin1String("failsafe_joystick_enabled")).toBool());
    boardJoystickTimeoutText = QString::number(obj.value(QLatin1String("failsafe_joystick_timeout")).toInteger());
    joystickTimeoutEdit->setText(boardJoystickTimeoutText);
    loading = false;
}

// Built only from the widgets, with the keys applySettings reads. The version is shown but not
// part of the result.
QJsonObject SettingsDialog::currentSettings() const {
    QJsonObject doc;
    doc.insert(QLatin1String("mode"), currentData(modeBox));
    doc.insert(QLatin1String("protocol"), currentData(protocolBox));
    doc.insert(QLatin1String("serial_port"), serialBox->currentText());
    doc.insert(QLatin1String("baud_rate"), textAsInt(baudBox->currentText()));
    doc.insert(QLatin1String("packet_rate"), textAsInt(packetRateBox->currentText()));
    doc.insert(QLatin1String("video_device"), currentData(cameraBox));
    doc.insert(QLatin1String("video_format"), videoFormatOf(currentData(formatBox)));
    // "1280x720" gives 1280 and 720. With no resolution selected the split yields a single empty
    // string, value(1) falls back to an empty one, and both sizes become 0.
    const QStringList size = resolutionBox->currentText().split(QLatin1Char('x'));
    doc.insert(QLatin1String("rtp_width"), textAsInt(size.value(0)));
    doc.insert(QLatin1String("rtp_height"), textAsInt(size.value(1)));
    doc.insert(QLatin1String("rtp_fps"), textAsInt(fpsBox->currentText()));
    doc.insert(QLatin1String("rtp_bitrate"), textAsInt(bitrateBox->currentText()));
    doc.insert(QLatin1String("failsafe_enabled"), failsafeBox->isChecked());
    doc.insert(QLatin1String("failsafe_timeout"), textAsInt(failsafeTimeoutEdit->text()));
    doc.insert(QLatin1String("failsafe_joystick_enabled"), joystickFailsafeBox->isChecked());
    doc.insert(QLatin1String("failsafe_joystick_timeout"), textAsInt(joystickTimeoutEdit->text()));
    doc.insert(QLatin1String("wifi_ap_enabled"), wifiApBox->isChecked());
    return doc;
}

QString SettingsDialog::typedNumbersProblem() const {
    const QString timeoutRule =
        QStringLiteral("должен быть целым числом секунд от 0 до %1 (0 — бесконечно).").arg(kMaxTimeout);
    for (const QString& problem :
         {numberProblem(bitrateBox->currentText(), boardBitrateText, kMinBitrate, kMaxBitrate,
                        QStringLiteral("Битрейт должен быть целым числом от %1 до %2 кбит/с.")
                            .arg(kMinBitrate)
                            .arg(kMaxBitrate)),
          numberProblem(failsafeTimeoutEdit->text(), boardFailsafeTimeoutText, 0, kMaxTimeout,
                        QStringLiteral("Тайм-аут «При отключении клиента» %1").arg(timeoutRule)),
          numberProblem(joystickTimeoutEdit->text(), boardJoystickTimeoutText, 0, kMaxTimeout,
                        QStringLiteral("Тайм-аут «При молчании пульта» %1").arg(timeoutRule))}) {
        // The first problem in the order of the list is returned, so the operator sees one refusal
        // at a time.
        if (!problem.isEmpty()) return problem;
    }
    return {};
}

// Refills formats, resolutions and frame rates from the options, each from the choice above it,
// and keeps an earlier choice that the new list still offers. Running it again with the same
// selections changes nothing, which lets applySettings call it repeatedly.
void SettingsDialog::rebuildVideoCascades() {
    const QJsonArray devices = options.value(QLatin1String("video_devices")).toArray();
    // No camera selected, or no devices in the options: the dependent lists are emptied so that no
    // choice of an earlier camera remains.
    if (!inRange(cameraBox->currentIndex(), devices)) {
        formatBox->clear();
        resolutionBox->clear();
        fpsBox->clear();
        return;
    }
    const QJsonArray formats = devices[cameraBox->currentIndex()].toObject().value(QLatin1String("formats")).toArray();
    {
        // Remembered by code, not by the visible description, which may differ between cameras for
        // the same format.
        const QString previous = currentData(formatBox);
        // Clearing and filling would otherwise emit index changes and re-enter this method through
        // onFormatChanged. Since the slot stays silent, the lower levels are refilled explicitly
        // further down.
        const QSignalBlocker block(formatBox);
        formatBox->clear();
        for (const QJsonValue& v : formats) {
            const QJsonObject format = v.toObject();
            const QString code = format.value(QLatin1String("format")).toString();
            const QString description = format.value(QLatin1String("description")).toString();
            formatBox->addItem(description.isEmpty() ? code : description, code);
        }
        selectData(formatBox, previous);
    }
    if (!inRange(formatBox->currentIndex(), formats)) {
        resolutionBox->clear();
        fpsBox->clear();
        return;
    }
    const QJsonArray resolutions =
        formats[formatBox->currentIndex()].toObject().value(QLatin1String("resolutions")).toArray();
    {
        const QString previous = resolutionBox->currentText();
        const QSignalBlocker block(resolutionBox);
        resolutionBox->clear();
        for (const QJsonValue& v : resolutions) {
            const QJsonObject r = v.toObject();
            resolutionBox->addItem(resolutionText(r.value(QLatin1String("width")).toInteger(),
                                                  r.value(QLatin1String("height")).toInteger()));
        }
        // If both cameras offer 1280x720 it stays selected; otherwise the box keeps the first
        // entry, which it selects when filled from empty.
        selectText(resolutionBox, previous);
    }
    rebuildFpsList();
}

// Finds its list again through the three current indexes, so onResolutionChanged can call it
// alone. An invalid index higher up yields an empty array, which makes the range check below fail
// and clears the frame rates.
void SettingsDialog::rebuildFpsList() {
    const QJsonArray devices = options.value(QLatin1String("video_devices")).toArray();
    const QJsonArray formats = inRange(cameraBox->currentIndex(), devices)
                                   ? devices[cameraBox->currentIndex()].toObject().value(QLatin1String("formats")).toArray()
                                   : QJsonArray();
    const QJsonArray resolutions =
        inRange(formatBox->currentIndex(), formats)
            ? formats[formatBox->currentIndex()].toObject().value(QLatin1String("resolutions")).toArray()
            : QJsonArray();
    if (!inRange(resolutionBox->currentIndex(), resolutions)) {
        fpsBox->clear();
        return;
    }
    const QJsonArray rates =
        resolutions[resolutionBox->currentIndex()].toObject().value(QLatin1String("fps_list")).toArray();
    const QString previous = fpsBox->currentText();
    const QSignalBlocker block(fpsBox);
    fpsBox->clear();
    for (const QJsonValue& v : rates) fpsBox->addItem(QString::number(v.toInteger()));
    selectText(fpsBox, previous);
}

// Two protocols have fixed rates here; the others, and no selection at all, use the board's list.
// Going from "mavlink" at 115200 to "sbus" leaves only 100000, while a rate found in both lists
// survives the change.
void SettingsDialog::rebuildBaudList() {
    const QString protocol = currentData(protocolBox);
    const QString previous = baudBox->currentText();
    baudBox->clear();
    if (protocol == QLatin1String("sbus")) {
        baudBox->addItem(QStringLiteral("100000"));
    } else if (protocol == QLatin1String("mavlink")) {
        baudBox->addItems({QStringLiteral("57600"), QStringLiteral("115200")});
    } else {
        for (const QJsonValue& v : options.value(QLatin1String("baud_rates")).toArray())
            baudBox->addItem(QString::number(v.toInteger()));
    }
    selectText(baudBox, previous);
}

// The mode can be changed only under "crsf". A disabled box keeps its selection, and
// currentSettings still sends it.
void SettingsDialog::updateModeVisibility() { modeBox->setEnabled(currentData(protocolBox) == QLatin1String("crsf")); }

// Unlike the video slots it does not check the loading flag: it also runs while the documents are
// being applied, and they make the first two calls again themselves.
void SettingsDialog::onProtocolChanged(int) {
    updateModeVisibility();
    rebuildBaudList();
    fixSizeToScreen();
}

void SettingsDialog::onDeviceChanged(int) {
    // During loading, applyOptions and applySettings run the cascade themselves, in the order they
    // need.
    if (!loading) rebuildVideoCascades();
}

void SettingsDialog::onFormatChanged(int) {
    if (!loading) rebuildVideoCascades();
}

void SettingsDialog::onResolutionChanged(int) {
    // A resolution governs only the frame rates, so the lists above it need no rebuild.
    if (!loading) rebuildFpsList();
}
