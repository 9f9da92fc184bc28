// The modal dialog in which the operator edits the settings one board keeps
// for itself (radio link or flight controller, camera stream, failsafe
// time-outs, Wi-Fi access point), reboots the board and brings the board's
// software up to date. It is a plain local UDP client of the link's control
// bridge: its own socket on 127.0.0.1, mapped to its board, sends every
// request to the bridge; the board's replies come back through the link's
// controlDatagramReceived signal, and only those of its own board count.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

#include "station/update/update_limits.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QResizeEvent;
class QScrollArea;
class QWidget;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Builds the dialog for the board, binds and maps its socket and asks
    // the board for its options and settings (the loader covers the dialog
    // until both have come). When the socket cannot be bound or mapped the
    // dialog sends nothing, says so once it runs, and closes.
    SettingsDialog(quint64 mac, QWidget* parent = nullptr);
    // Removes the port's mapping from the bridge.
    ~SettingsDialog() override;

    // True when candidate is a later version than current (the rule the
    // station's own update uses).
    static bool isNewerVersion(const QString& candidate, const QString& current);

    // Nothing while a board update runs; otherwise the usual rejection.
    void reject() override;

public slots:
    // Asks the board for its options ("GETO") and settings ("GETS").
    void fetch();
    // Checks the numbers the operator typed, asks before switching the Wi-Fi access point
    // off, then sends the edited settings ("SETS").
    void save();
    // One control datagram from any board; only this board's count.
    void onControlReply(quint64 fromMac, const QByteArray& raw);
    void onProtocolChanged(int index);
    void onDeviceChanged(int index);
    void onFormatChanged(int index);
    void onResolutionChanged(int index);
    // Asks the board to look for video devices again ("RSCN").
    void onRescanClicked();
    // Reads the board update manifest on the update host.
    void onCheckUpdateClicked();
    // Asks before starting the update offered by the last check.
    void onUpdateApplyClicked();
    // Asks before rebooting the board ("REBT").
    void onRebootClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Layout and look (settings_dialog.cpp).
    void buildLayout();
    void buildLoader();
    void setBusy(bool busy, const QString& text = QString());
    void centerLoader();
    // Fixes the size to the size hint, no taller than the screen's free
    // height: the content then scrolls above the button box.
    void fixSizeToScreen();
    // Sends one request to the bridge; nothing from an unready socket.
    void sendRequest(const QByteArray& message);
    void refuseUnready(const QString& reason);

    // The documents and the widgets (settings_documents.cpp).
    void applyOptions(const QJsonObject& obj);
    void applySettings(const QJsonObject& obj);
    QJsonObject currentSettings() const;
    void rebuildVideoCascades();
    void rebuildFpsList();
    void rebuildBaudList();
    void updateModeVisibility();
    // A refusal text for a typed number the operator changed that is out of
    // its range; empty when all changed numbers are sound.
    QString typedNumbersProblem() const;

    // Reboot and board update (settings_board_update.cpp).
    void startBoardUpdate();
    void stopBoardUpdate();
    void onBoardUpdateStatus(const QJsonObject& status);
    void onManifestReply(QNetworkReply* reply);
    void onRebootTimeout();
    void onPollTick();

    friend struct SettingsDialogTestAccess;

    QUdpSocket socket;
    quint64 mac;
    QFormLayout* controlForm = nullptr;
    QComboBox* protocolBox = nullptr;
    QLabel* modeLabel = nullptr;
    QComboBox* modeBox = nullptr;
    QComboBox* serialBox = nullptr;
    QComboBox* baudBox = nullptr;
    QComboBox* packetRateBox = nullptr;
    QComboBox* cameraBox = nullptr;
    QPushButton* rescanButton = nullptr;
    QComboBox* formatBox = nullptr;
    QComboBox* resolutionBox = nullptr;
    QComboBox* fpsBox = nullptr;
    QComboBox* bitrateBox = nullptr;
    QCheckBox* wifiApBox = nullptr;
    bool wifiApWasOn = false;
    QPushButton* checkUpdateButton = nullptr;
    QPushButton* updateButton = nullptr;
    QLabel* boardVersionLabel = nullptr;
    QLabel* availableVersionLabel = nullptr;
    QNetworkAccessManager* network = nullptr;
    // The board manifest comes whole within this time (tests shorten it).
    int manifestDeadlineMs = update_limits::Deadlines{}.manifestMs;
    QString updateUrl;
    QString targetVersion;
    QString boardVersion;
    QTimer pollTimer;
    int missedPolls = 0;
    bool updating = false;
    QPushButton* rebootButton = nullptr;
    QTimer rebootTimer;
    QCheckBox* failsafeBox = nullptr;
    QLineEdit* failsafeTimeoutEdit = nullptr;
    QCheckBox* joystickFailsafeBox = nullptr;
    QLineEdit* joystickTimeoutEdit = nullptr;
    QJsonObject options;
    QJsonObject settings;
    bool loading = false;
    QPushButton* saveButton = nullptr;
    QWidget* overlay = nullptr;
    QWidget* loaderCard = nullptr;
    QLabel* loaderLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QTimer saveTimer;
    QTimer fetchTimer;
    QTimer rescanTimer;
    bool gotOptions = false;
    bool gotSettings = false;
    // The socket is bound and mapped to the board: requests may go out.
    bool socketReady = false;
    // The last settings document parsed: only then may Save send one back.
    bool settingsParsed = false;
    // The typed numbers as the board's settings filled them in: only a
    // number the operator changed is checked before saving.
    QString boardBitrateText;
    QString boardFailsafeTimeoutText;
    QString boardJoystickTimeoutText;
    // Holds every section above the button box.
    QScrollArea* contentScroll = nullptr;
};
