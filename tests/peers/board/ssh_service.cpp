#include "tests/peers/board/ssh_service.h"

#include <algorithm>

#include "station/board/ssh_frames.h"

namespace orvix::test {

namespace {

// The board gives a channel up after twice the openers' silence limit, so
// that it is always the opener's timeout a test observes.
constexpr auto kBoardIdle = 2 * sshIdle;
constexpr std::size_t kReadChunk = 16384;
// Longer than an opener keeps resending an unanswered Open.
constexpr auto kClosedMemory = 2 * sshOpenTO;

}  // namespace

SshService::SshService(std::string host, std::uint16_t port, SendFn send)
    : host_(std::move(host)), port_(port), send_(std::move(send)) {}

SshService::~SshService() { resetAll(); }

void SshService::resetAll() {
    while (!channels_.empty()) close(channels_.begin()->first, true);
}

void SshService::onNewSession(std::uint64_t peer) {
    std::erase_if(recentlyClosed_, [peer](const auto& e) { return e.first.first == peer; });
}

void SshService::sendFrame(std::uint64_t peer, const Bytes& frame) { send_(peer, sshDatagram(frame)); }

std::uint32_t SshService::window(const Channel& ch) const {
    return ch.rxQ.size() >= sshBuf ? 0 : static_cast<std::uint32_t>(sshBuf - ch.rxQ.size());
}

void SshService::sendAck(Channel& ch) { sendFrame(ch.peer, sshAckFrame(ch.id, ch.expected, window(ch))); }

void SshService::onFrame(std::uint64_t from, const Bytes& bytes, Time now) {
    SshFrame f;
    SshParse r = parseSshFrame(bytes.data(), bytes.size(), f);
    if (r == SshParse::TooShort) return;
    if (r == SshParse::Foreign) {
        sendFrame(from, sshRstFrame(f.id));
        return;
    }
    if (r == SshParse::Truncated) return;
    if (f.kind == sshOpen) {
        onOpen(from, f.id, now);
        return;
    }
    const Key key{from, f.id};
    auto it = channels_.find(key);
    if (it == channels_.end()) {
        // Frames for no live channel: a Rst tells the opener to give up,
        // except for the frames that end or only probe a channel.
        if (f.kind == sshData || f.kind == sshOpenOk) sendFrame(from, sshRstFrame(f.id));
        return;
    }
    Channel& ch = it->second;
    switch (f.kind) {
    case sshData:
        ch.lastRx = now;
        if (f.number == ch.expected && ch.rxQ.size() + f.payloadLength <= sshBuf) {
            ch.rxQ.insert(ch.rxQ.end(), f.payload, f.payload + f.payloadLength);
            ++ch.expected;
        }
        sendAck(ch);
        break;
    case sshAck:
        ch.lastRx = now;
        takeAck(ch, f.number, f.window);
        flush(ch, now);
        break;
    case sshPing:
        ch.lastRx = now;
        sendAck(ch);
        break;
    case sshRst:
        close(key, false);
        break;
    default:
        // OpenOk and Fin belong to the board's side; an opener never sends
        // them.
        sendFrame(from, sshRstFrame(f.id));
        break;
    }
}

void SshService::onOpen(std::uint64_t from, std::uint32_t id, Time now) {
    if (ignoreOpen_) return;
    const Key key{from, id};
    if (auto it = channels_.find(key); it != channels_.end()) {
        // A repeated Open: our OpenOk was lost, so say it again.
        it->second.lastRx = now;
        sendFrame(from, sshOpenOkFrame(id, 1, window(it->second)));
        return;
    }
    if (auto gone = recentlyClosed_.find(key); gone != recentlyClosed_.end()) {
        if (now - gone->second <= kClosedMemory) {
            sendFrame(from, sshRstFrame(id));
            return;
        }
        recentlyClosed_.erase(gone);
    }
    Channel ch;
    std::string error;
    if (!ch.tcp.connect(host_, port_, error)) {
        sendFrame(from, sshRstFrame(id));
        return;
    }
    ch.peer = from;
    ch.id = id;
    // An opener's receiver starts empty, so its window is the whole buffer
    // until its first Ack says otherwise.
    ch.txWin = sshBuf;
    ch.txLast = now;
    ch.lastRx = now;
    auto [it, inserted] = channels_.emplace(key, std::move(ch));
    ++opened_;
    sendFrame(from, sshOpenOkFrame(id, 1, window(it->second)));
}

void SshService::takeAck(Channel& ch, std::uint32_t ack, std::uint32_t win) {
    std::uint32_t upTo = std::min(ack, ch.txNext);
    if (upTo > ch.txBase) {
        for (auto f = ch.txFrames.begin(); f != ch.txFrames.end() && f->first < upTo;) {
            if (f->second.size() > sshDataHeaderSize && f->second[0] == sshData)
                ch.txBytes -= f->second.size() - sshDataHeaderSize;
            f = ch.txFrames.erase(f);
        }
        ch.txBase = upTo;
    }
    ch.txWin = win;
}

void SshService::flush(Channel& ch, Time now) {
    bool sent = false;
    while (pending(ch) > 0) {
        std::size_t n = std::min(pending(ch), sshChunk);
        if (ch.txBytes + n > ch.txWin) break;
        Bytes frame = sshDataFrame(ch.id, ch.txNext, ch.txPending.data() + ch.txHead, n);
        ch.txFrames[ch.txNext] = frame;
        ++ch.txNext;
        ch.txBytes += n;
        ch.txHead += n;
        sendFrame(ch.peer, frame);
        sent = true;
    }
    if (ch.txHead == ch.txPending.size()) {
        ch.txPending.clear();
        ch.txHead = 0;
    }
    if (ch.tcpEof && pending(ch) == 0 && !ch.finSent) {
        Bytes frame = sshFinFrame(ch.id, ch.txNext);
        ch.txFrames[ch.txNext] = frame;
        ++ch.txNext;
        ch.finSent = true;
        sendFrame(ch.peer, frame);
        sent = true;
    }
    if (sent) ch.txLast = now;
}

void SshService::tick(Time now) {
    std::vector<Key> dead;
    for (auto& [key, ch] : channels_) {
        if (now - ch.lastRx > kBoardIdle) {
            dead.push_back(key);
            continue;
        }
        if (!ch.txFrames.empty() && now - ch.txLast >= sshRTO) {
            for (const auto& [seq, frame] : ch.txFrames) sendFrame(ch.peer, frame);
            ch.txLast = now;
        }
        flush(ch, now);
    }
    for (const Key& k : dead) close(k, true);
    std::erase_if(recentlyClosed_, [now](const auto& e) { return now - e.second > kClosedMemory; });
}

void SshService::addWaits(std::vector<WaitItem>& items) const {
    for (const auto& [key, ch] : channels_) {
        WaitItem w;
        w.fd = ch.tcp.fd();
        w.wantRead = !ch.tcpEof && pending(ch) < sshBuf;
        w.wantWrite = !ch.rxQ.empty();
        // A hang-up is reported even to a descriptor that asks for nothing,
        // so one with nothing to do is left out rather than spun on.
        if (w.wantRead || w.wantWrite) items.push_back(w);
    }
}

void SshService::onWaits(const std::vector<WaitItem>& items, Time now) {
    std::vector<Key> dead;
    for (auto& [key, ch] : channels_) {
        auto w = std::find_if(items.begin(), items.end(),
                              [fd = ch.tcp.fd()](const WaitItem& i) { return i.fd == fd; });
        if (w == items.end()) continue;
        if (w->writable && !ch.rxQ.empty()) {
            long n = ch.tcp.write(ch.rxQ.data(), ch.rxQ.size());
            if (n == TcpLink::Failed) {
                dead.push_back(key);
                continue;
            }
            if (n > 0) {
                ch.rxQ.erase(ch.rxQ.begin(), ch.rxQ.begin() + n);
                sendAck(ch);  // the window opened
            }
        }
        // Read only within the pending limit, also when a hang-up wakes us.
        if ((w->readable || w->failed) && !ch.tcpEof && pending(ch) < sshBuf) {
            readTarget(ch);
            flush(ch, now);
        }
    }
    for (const Key& k : dead) close(k, true);
}

void SshService::readTarget(Channel& ch) {
    // Whatever the target has waiting is taken in one pass, so a pass is
    // not limited to one read's worth of frames.
    if (ch.txHead > 0) {
        ch.txPending.erase(ch.txPending.begin(), ch.txPending.begin() + static_cast<long>(ch.txHead));
        ch.txHead = 0;
    }
    while (ch.txPending.size() < sshBuf) {
        const std::size_t at = ch.txPending.size();
        ch.txPending.resize(at + kReadChunk);
        const long n = ch.tcp.read(ch.txPending.data() + at, kReadChunk);
        ch.txPending.resize(at + static_cast<std::size_t>(std::max(n, 0L)));
        if (n > 0) continue;
        if (n == 0 || n == TcpLink::Failed) ch.tcpEof = true;
        return;
    }
}

void SshService::close(const Key& key, bool sendRst) {
    auto it = channels_.find(key);
    if (it == channels_.end()) return;
    if (sendRst) sendFrame(it->second.peer, sshRstFrame(it->second.id));
    recentlyClosed_[key] = std::chrono::steady_clock::now();
    channels_.erase(it);
    ++closed_;
}

}  // namespace orvix::test
