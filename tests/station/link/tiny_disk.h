// A really full disk for the tests: a 64 KiB tmpfs mounted on a temporary
// folder (root only), filled to the last block by a filler file that can be
// given back. Unmounted when it goes.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace tarvex::test {

class TinyDisk {
public:
    TinyDisk();
    ~TinyDisk();
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;

    // Mounted; otherwise skipReason says why not.
    bool mounted() const { return mounted_; }
    QString skipReason() const { return skipReason_; }
    QString path() const { return dir_.path(); }

    // Writes the filler until the disk refuses more; true when it did.
    bool fill();
    // Deletes the filler: the disk has room again.
    void release();

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
    QString skipReason_;
};

}  // namespace tarvex::test
