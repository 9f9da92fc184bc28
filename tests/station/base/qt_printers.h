// GoogleTest prints Qt's strings and lists as their text.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

// These overloads stay in the global namespace, as Qt's types do, because GoogleTest finds them by
// argument-dependent lookup.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    // Index 0 gets no comma, so a and b print as {"a", "b"}.
    for (qsizetype i = 0; i < list.size(); ++i) *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << '}';
}
// Hex shows unprintable bytes too: CR LF prints as 0d0a.
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << b.toHex().toStdString(); }
