/*
 * Writes numbered versions of four state files and turns a file's content back into its number, so
 * a whole version can be told from a broken or foreign one. The number is part of the content:
 * added to a base id, held in the first eight bytes of a key, or spelled out in device and network
 * names. Both directions work from the same constants, so the writing and the reading process
 * share nothing but the folder. Each process must call useRewriteMachineSources first, because the
 * device id and the identity are sealed under a key made from the machine fingerprint.
 */
#include "tests/reliability/state_rewrites.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "overlay/client/file_io.h"
#include "overlay/client/machine_sources.h"
#include "overlay/client/sealed_file.h"
#include "overlay/engine/engine_impl.h"

namespace orvix::test {
namespace {

// Version n is stored as kIdBase + n. The low 32 bits are zero, so versions up to 0xffffffff leave
// the upper part alone: version 1000001 (0xf4241) becomes 0x02aa000f4241.
constexpr std::uint64_t kIdBase = 0x02aa00000000ull;
constexpr std::uint64_t kPinnedPeer = 0x02bb00000001ull;
constexpr std::uint8_t kFill = 0xa5;

// Version n as 32 bytes: n big-endian, then a fixed fill that a freshly
// drawn key would not have.
X25519Bytes versionBytes(std::uint64_t n) {
    X25519Bytes b;
    b.fill(kFill);
    // The shift runs from 56 down to 0, which puts the highest byte first: n = 258 gives b[6] = 1
    // and b[7] = 2.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return b;
}

// The version that 32 bytes carry, or 0 when they are not ours.
std::uint64_t versionOf(const X25519Bytes& b) {
    // All 24 bytes behind the number must be the fill; a random key matching them is out of the
    // question in practice. As 0 stands for "not ours", versions have to start at 1.
    if (!std::all_of(b.begin() + 8, b.end(), [](std::uint8_t x) { return x == kFill; })) return 0;
    std::uint64_t n = 0;
    // Undoes versionBytes: the bytes 1 and 2 at the end give 1, then (1 << 8) | 2 = 258.
    for (int i = 0; i < 8; ++i) n = (n << 8) | b[i];
    return n;
}

// The public half is computed from the private one with the standard X25519 base point 9, held
// little-endian, so the same version always yields the same pair.
X25519Key pairOf(const X25519Bytes& priv) {
    X25519Bytes pub{}, base{9};
    x25519Core(pub, priv, base);
    X25519Key key;
    x25519FromPair(priv, pub, key);
    return key;
}

// The pins file opens only under the identity it was sealed for, so both
// sides use this one.
X25519Key pinsIdentity() { return pairOf(versionBytes(0x7e57)); }

Config configIn(const std::string& dir) {
    Config cfg;
    cfg.StateDir = dir;
    return cfg;
}

// The name carries both the version and the position, "v7-2" for version 7 and index 2, so entries
// from two versions or in the wrong order are noticed.
std::string networkName(std::uint64_t n, int i) { return "v" + std::to_string(n) + "-" + std::to_string(i); }

// A new Impl is built for each call and destroyed on return, so a read cannot be answered from the
// memory of an earlier write. Identity and folder are set before body runs, as the pin store
// depends on both.
void withPinsEngine(const std::string& dir, const std::function<void(Engine::Impl&)>& body) {
    Engine::Impl impl;
    impl.identity = pinsIdentity();
    impl.cfg.StateDir = dir;
    body(impl);
}

}  // namespace

// The only place where the names are spelled; stateFileFromName searches through it, so the two
// cannot drift apart.
std::string stateFileName(StateFile file) {
    switch (file) {
        case StateFile::DeviceId: return "device.id";
        case StateFile::Identity: return "identity.key";
        case StateFile::PeerPins: return "peers.known";
        case StateFile::Config: return "orvix.conf";
    }
    return {};
}

// On an unknown name file is left as it was, so the caller must test the result before using it.
bool stateFileFromName(const std::string& name, StateFile& file) {
    for (StateFile f : {StateFile::DeviceId, StateFile::Identity, StateFile::PeerPins, StateFile::Config}) {
        if (stateFileName(f) == name) {
            file = f;
            return true;
        }
    }
    return false;
}

// The setting holds for the calling process only, so the rewriter and its test each have to make
// it. With differing fingerprints, one could not open what the other sealed.
void useRewriteMachineSources() {
    MachineSources sources;
    sources.dmiTable = "/nonexistent/orvix-reliability-dmi";
    sources.machineIdFiles = {"/nonexistent/orvix-reliability-machine-id"};
    sources.hostName = "orvix-reliability-host";
    setMachineSourcesForTests(sources);
}

bool writeStateVersion(StateFile file, const std::string& dir, std::uint64_t n) {
    const Config cfg = configIn(dir);
    switch (file) {
        case StateFile::DeviceId: {
            // The device file as the id's first use seals and installs it.
            Bytes sealed;
            // The && keeps a failed seal from replacing the file with an unfinished buffer.
            return sealDeviceId(deviceFileKey(machineFingerprint()), kIdBase + n, sealed) &&
                   replaceFile(cfg.deviceIdPath(), sealed) == ReplaceResult::Ok;
        }
        case StateFile::Identity: {
            const X25519Key pair = pairOf(versionBytes(n));
            // The sealed content is the private key in bytes 0 to 31 and the public key in bytes
            // 32 to 63.
            Bytes plain(64);
            std::copy(pair.priv.begin(), pair.priv.end(), plain.begin());
            std::copy(pair.Pub.begin(), pair.Pub.end(), plain.begin() + 32);
            Bytes sealed;
            return sealStateFile(deviceFileKey(machineFingerprint()), kIdentityHeader, plain, sealed) &&
                   replaceFile(cfg.identityPath(), sealed) == ReplaceResult::Ok;
        }
        case StateFile::PeerPins: {
            // The engine's own pin store: a changed pin rewrites the file
            // with the next batch, written here at once.
            withPinsEngine(dir, [&](Engine::Impl& impl) {
                impl.peerPinSet(kPinnedPeer, versionBytes(n));
                impl.flushPeerPins();
            });
            return true;
        }
        case StateFile::Config: {
            Config c = configIn(dir);
            c.DeviceName = "rewrite-" + std::to_string(n);
            // Three entries give the reader something to check beyond the device name, which by
            // itself would not show a list that was cut short.
            for (int i = 0; i < 3; ++i) c.Networks.push_back(Network{networkName(n, i), "0123456789abcdef01"});
            return c.save();
        }
    }
    return false;
}

// version is cleared first and stays 0 on each path that returns false. The text in what matters
// only then; a successful read of the pins may append log lines to it as well.
bool readStateVersion(StateFile file, const std::string& dir, std::uint64_t& version, std::string& what) {
    Config cfg = configIn(dir);
    version = 0;
    switch (file) {
        case StateFile::DeviceId: {
            std::string notice, error;
            const std::uint64_t id = cfg.loadOrCreateDeviceId(notice, error);
            // The loader can make a new id when there is none to load, so a returned id proves
            // nothing by itself. A notice therefore counts as a failure just as an error does.
            if (!error.empty() || !notice.empty()) {
                what = "device.id: " + error + notice;
                return false;
            }
            // Accepts versions 1 to 0xffffffff. kIdBase itself would be version 0, which is never
            // written.
            if (id <= kIdBase || id > kIdBase + 0xffffffffull) {
                what = "device.id holds an id that was never written";
                return false;
            }
            version = id - kIdBase;
            return true;
        }
        case StateFile::Identity: {
            std::array<std::uint8_t, 32> priv{}, pub{};
            std::string error;
            if (!cfg.loadOrCreateIdentity(priv, pub, error)) {
                what = "identity.key: " + error;
                return false;
            }
            // The loader can also succeed with a newly made pair. Such a pair lacks the fill, so
            // versionOf gives 0 and the replacement is noticed.
            version = versionOf(priv);
            if (version == 0) what = "identity.key was replaced by a new pair: the old one did not open";
            return version != 0;
        }
        case StateFile::PeerPins: {
            bool found = false;
            X25519Bytes key{};
            std::vector<std::string> log;
            withPinsEngine(dir, [&](Engine::Impl& impl) {
                found = impl.peerPinGet(kPinnedPeer, key);
                // The log is taken inside the body because the Impl is gone once withPinsEngine
                // returns.
                log = impl.drainLog();
            });
            for (const std::string& line : log) what += line + "; ";
            if (!found) {
                what = "peers.known holds no pin: " + what;
                return false;
            }
            version = versionOf(key);
            if (version == 0) what = "peers.known holds a pin that was never written";
            return version != 0;
        }
        case StateFile::Config: {
            const Config c = Config::loadFrom(cfg.configPath());
            const std::string prefix = "rewrite-";
            // rfind from position 0 matches only at the start, so this is a prefix test.
            // "rewrite-1000001" passes and leaves the digits "1000001".
            if (c.DeviceName.rfind(prefix, 0) != 0) {
                what = "orvix.conf names device '" + c.DeviceName + "'";
                return false;
            }
            const std::string digits = c.DeviceName.substr(prefix.size());
            char* end = nullptr;
            const std::uint64_t n = std::strtoull(digits.c_str(), &end, 10);
            // Requires at least one digit and nothing after the digits, so a damaged number is not
            // read as a shorter valid one.
            if (digits.empty() || *end != '\0') {
                what = "orvix.conf names device '" + c.DeviceName + "'";
                return false;
            }
            // The size is tested first, so the indexing stays within the list, and the loop ends
            // at the first mismatch. A device named "rewrite-8" beside a network "v7-1" is
            // reported as incomplete.
            bool whole = c.Networks.size() == 3;
            for (int i = 0; whole && i < 3; ++i) whole = c.Networks[i].Name == networkName(n, i);
            if (!whole) {
                what = "orvix.conf of version " + std::to_string(n) + " is incomplete";
                return false;
            }
            version = n;
            return true;
        }
    }
    return false;
}

}  // namespace orvix::test
