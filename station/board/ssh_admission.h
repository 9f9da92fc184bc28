// Who gets a place under an opener's channel cap. Any local user can
// connect to an opener's loopback listener, but only the opener's own user
// is trusted: other users' connections count in a share per user that
// never keeps the own user out, and a connection of the own user at a full
// cap takes the place of another user's channel. Shared by the station's
// tunnel and the console proxy, over the standard library and the client
// system layer's socket owners.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/board/ssh_frames.h"

namespace orvix {

// Most channels one other user (or all connections whose owner could not
// be found, together) may hold at once.
inline constexpr std::size_t sshOtherUserShare = sshMaxChannels / 4;
// An ssh client speaks first (its "SSH-2.0-" banner): a channel whose client
// has sent nothing this long after it was accepted is closed.
inline constexpr std::chrono::milliseconds sshClientSilence{5000};

// The user of the client end of the accepted loopback connection `fd`,
// found in the kernel's socket tables; none when it is not found (the
// client left, or is not on this machine).
std::optional<std::uint32_t> loopbackClientUid(int fd);

// One live channel as admission sees it.
struct SshSeat {
    std::uint32_t id = 0;
    // The client's user; none when it could not be found.
    std::optional<std::uint32_t> uid;
    // The client has sent at least one byte.
    bool clientSpoke = false;
};

struct SshAdmission {
    enum class Verdict {
        admit,
        // The own user's connection at a cap that the own user's channels
        // fill: it waits for one of them to close.
        wait,
        refuse,
    };
    Verdict verdict = Verdict::refuse;
    // With admit: the id of another user's channel to close first, 0 for none.
    std::uint32_t evict = 0;
    // With refuse: why, as the log says it ("у него уже 4 канала").
    std::string reason;
};

// The verdict on a new connection of `uid` (none: unknown) given the live
// channels, in the order they were opened, the opener's own user and how
// many of the own user's connections wait already. The own user's
// connection is admitted below the cap, and at the cap in the place of
// another user's channel (the youngest that never spoke, else the
// youngest); it waits behind the own connections waiting before it.
// Another user's connection is admitted below the cap (the waiting own
// connections counted in) and below that user's share, refused otherwise.
SshAdmission sshAdmit(const std::vector<SshSeat>& live, std::optional<std::uint32_t> uid, std::uint32_t ownUid,
                      std::size_t ownWaiting);

// A client's user as the logs name it: "пользователь nobody (uid 65534)",
// "uid 1234" when the user has no name, "неизвестный пользователь" for none.
std::string sshUserText(std::optional<std::uint32_t> uid);

// Whose channels are live, one entry per user with their count, the most
// first: "пользователь nobody (uid 65534) — 4, пользователь root (uid 0) — 1".
std::string sshHoldersText(const std::vector<SshSeat>& live);

// Refusals are logged at once and then at most every 10 s, each line with
// the refusals it stood for: another user's connection flood must not fill
// the opener's log.
class SshRefusalLog {
public:
    // The line to log for this refusal at `nowMs` (any monotonic or wall
    // clock in milliseconds), none when it is to be left out.
    std::optional<std::string> line(std::int64_t nowMs, std::optional<std::uint32_t> uid, const std::string& reason,
                                    const std::vector<SshSeat>& live);

private:
    std::optional<std::int64_t> lastMs_;
    std::size_t leftOut_ = 0;
};

}  // namespace orvix
