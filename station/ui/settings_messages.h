// The board's settings, reboot and update messages and the dialog's
// waiting times, named once. Every message is one datagram: a 4-character
// tag, then the payload (nothing, compact JSON or UTF-8 text) directly
// behind it. Private to the settings dialog.
#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace boardmsg {

// Station to board.
inline constexpr char kGetOptions[] = "GETO";
inline constexpr char kGetSettings[] = "GETS";
inline constexpr char kSetSettings[] = "SETS";
inline constexpr char kRescan[] = "RSCN";
inline constexpr char kReboot[] = "REBT";
inline constexpr char kUpdate[] = "UPDT";
inline constexpr char kUpdateStatus[] = "UPST";
// Board to station.
inline constexpr char kOptions[] = "OPTS";
inline constexpr char kSettings[] = "SETS";
inline constexpr char kSettingsStored[] = "SETO";
inline constexpr char kSettingsRefused[] = "SETX";
inline constexpr char kRebootAccepted[] = "RBTO";
inline constexpr char kUpdateStarted[] = "UPDR";
inline constexpr char kUpdateRefused[] = "UPDX";
inline constexpr char kUpdateState[] = "UPSP";

inline constexpr int kTagSize = 4;

inline constexpr int kFetchTimeoutMs = 8000;
inline constexpr int kSaveTimeoutMs = 8000;
inline constexpr int kRescanTimeoutMs = 20000;
inline constexpr int kRebootTimeoutMs = 8000;
inline constexpr int kPollIntervalMs = 700;
// Polls without a status after which the loader says the board is
// restarting, and after which the update is given up.
inline constexpr int kPollsBeforeWaiting = 4;
inline constexpr int kPollsBeforeGivingUp = 90;

// The payload behind the tag as a JSON object; an empty object when it
// does not parse as one (ok, when given, tells which).
QJsonObject payloadObject(const QByteArray& raw, bool* ok = nullptr);
// The payload behind the tag as UTF-8 text.
QString payloadText(const QByteArray& raw);

}  // namespace boardmsg
