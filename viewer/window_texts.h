// The window's fixed texts, colours and label styles, shared by its files.
#pragma once

#include <QString>

inline const QString kPlaySymbol = QStringLiteral("\u25B6");
inline const QString kPauseSymbol = QStringLiteral("\u23F8");
inline const QString kNoTime = QStringLiteral("00:00:00 / 00:00:00");
inline const QString kNoLink = QStringLiteral("Связь с бортом: —");
inline const QString kNoJoystick = QStringLiteral("Пульт: —");
inline const QString kNoBoard = QStringLiteral("Борт: —");

inline const QString kBlue = QStringLiteral("#3a9bdc");
inline const QString kRed = QStringLiteral("#e5534b");
inline const QString kAmber = QStringLiteral("#d9b44a");
inline const QString kGreen = QStringLiteral("#6cc570");
inline const QString kLightText = QStringLiteral("#e8e8e8");

// The big ping figure in a colour.
inline QString pingStyle(const QString& colour) {
    return QStringLiteral("color:%1;font-size:44px;font-weight:600;font-family:Consolas;").arg(colour);
}

// A state label (link, joystick, board) in a colour.
inline QString stateStyle(const QString& colour) { return QStringLiteral("color:%1;font-size:14px;").arg(colour); }
