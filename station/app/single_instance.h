// One running copy of the station per machine: a lock that the system
// releases when the process ends, also after a crash.
#pragma once

#include <QString>

class SingleInstance {
public:
    // Takes the machine-wide lock of this name. False when another process
    // holds it (or it cannot be made); the caller then ends.
    bool acquire(const QString& name);
    // Gives the lock back (the destructor does it as well).
    void release();
    ~SingleInstance() { release(); }

private:
    int fd_ = -1;
};
