// One running copy of the station per user of the machine: locks that the
// system releases when the process ends, also after a crash.
#pragma once

#include <QString>

class SingleInstance {
public:
    // The lock's name for this process's user: base, "-" and the user id, so
    // that a process of another user holding base (or its own name) never
    // keeps this user's station from starting.
    static QString perUserName(const QString& base);

    // Takes the lock of this name: the abstract socket of the name, and a
    // lock file of the name in the user's own state directory (made when
    // missing), which no other user can take. An abstract name is open to
    // every user of the machine: when another user's process holds it, that
    // is said once and the lock file alone decides. False when a process of
    // this user holds either (or the name is not usable); the caller then
    // ends.
    bool acquire(const QString& name);
    // Gives the locks back (the destructor does it as well).
    void release();
    ~SingleInstance() { release(); }

private:
    int socket_ = -1;
    int lockFile_ = -1;
};
