#include "station/link/secret_store.h"

#include <string>

#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/client/own_file.h"
#include "overlay/protocol/crypto.h"
#include "station/base/app_dir.h"
#include "station/board/keyblob.h"
#include "station/base/log_categories.h"
#include "station/base/orvix_log.h"

namespace secretstore {
namespace {

constexpr const char* kSaveFailed = "не удалось сохранить ключ: ";

std::string blobFileName(const QString& name) { return name.toStdString() + orvix::kKeyBlobSuffix; }

// The shared blob in the state directory; empty when the state directory
// is unknown, so that no caller ever falls back to the file system's root.
std::string sharedPath(const QString& name) {
    const std::string dir = orvix::Config::defaultDir();
    if (dir.empty()) return {};
    return orvix::joinPath(dir, blobFileName(name));
}

// The blob of earlier versions, next to the executable.
std::string legacyPath(const QString& name) {
    return orvix::joinPath(applicationDir().toStdString(), blobFileName(name));
}

// The program folder may be one that others can add files to, and a blob
// left there would choose the network: it is read only when it is the
// user's own, and one passed over is named in the logs.
bool legacyBlobIsOwn(const std::string& path) {
    std::string reason;
    const orvix::OwnFile own = orvix::checkOwnFile(path, &reason);
    if (own != orvix::OwnFile::Foreign) return own == orvix::OwnFile::Own;
    const QString line = QString::fromStdString(orvix::keyFilePassedOver(path, reason));
    qCWarning(lcConfig).noquote() << line;
    orvLog(line);
    return false;
}

orvix::Bytes blobKey() { return orvix::keyBlobKey(orvix::keyBlobMachineId()); }

// The key is derived (100000 HMACs) only for a file that is there.
QString readBlob(const std::string& path) {
    orvix::Bytes blob;
    if (!orvix::readFile(path, blob)) return {};
    orvix::Bytes key = blobKey();
    const std::string text = orvix::openKeyBlob(blob, key);
    orvix::secureWipe(key.data(), key.size());
    return QString::fromStdString(text);
}

bool fail(QString* error, const std::string& detail) {
    if (error) *error = QString::fromUtf8(kSaveFailed) + QString::fromStdString(detail);
    return false;
}

}  // namespace

bool save(const QString& name, const QString& value, QString* error) {
    const std::string path = sharedPath(name);
    if (path.empty()) {
        return fail(error, "the state directory is unknown (neither XDG_DATA_HOME nor HOME is set)");
    }
    if (value.isEmpty()) {
        const std::string legacy = legacyPath(name);
        const bool sharedGone = orvix::removeFile(path);
        const bool legacyGone = orvix::removeFile(legacy);
        if (!sharedGone) return fail(error, "cannot delete " + path);
        if (!legacyGone) return fail(error, "cannot delete " + legacy);
        return true;
    }
    orvix::Bytes key = blobKey();
    std::string detail;
    const bool ok = orvix::writeKeyBlobFile(path, value.toStdString(), key,
                                            orvix::randomBytes(orvix::kKeyBlobNonceSize), detail);
    orvix::secureWipe(key.data(), key.size());
    return ok ? true : fail(error, detail);
}

QString load(const QString& name) {
    if (const std::string shared = sharedPath(name); !shared.empty()) {
        const QString v = readBlob(shared);
        if (!v.isEmpty()) return v;
    }
    const std::string legacy = legacyPath(name);
    if (!legacyBlobIsOwn(legacy)) return {};
    const QString v = readBlob(legacy);
    if (!v.isEmpty()) save(name, v);
    return v;
}

}  // namespace secretstore
