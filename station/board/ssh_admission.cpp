/*
 * Decides from a list of live channels whether a new ssh connection is admitted, waits or is
 * turned down, and words the refusal for the log. The station's own user may displace someone
 * else's channel, while other users are held to a share and to the total. sshAdmit changes nothing
 * itself: the caller has to carry out the eviction or the wait it returns. Only SshRefusalLog
 * keeps state, the time of its last line and a count of those left out.
 */
#include "station/board/ssh_admission.h"

#include <algorithm>
#include <map>
#include <utility>

#include "overlay/client/socket_owners.h"

namespace orvix {
namespace {

constexpr std::int64_t kRefusalLogEveryMs = 10000;

}  // namespace

SshAdmission sshAdmit(const std::vector<SshSeat>& live, std::optional<std::uint32_t> uid, std::uint32_t ownUid,
                      std::size_t ownWaiting) {
    SshAdmission out;
    // A connection whose user is unknown is treated as another user's.
    const bool own = uid && *uid == ownUid;
    if (own) {
        // A newcomer queues behind those already waiting even if a channel is free, so it cannot
        // overtake them.
        if (ownWaiting > 0) {
            out.verdict = SshAdmission::Verdict::wait;
            return out;
        }
        if (live.size() < sshMaxChannels) {
            out.verdict = SshAdmission::Verdict::admit;
            return out;
        }
        // The youngest is the one whose owner loses least; one that never
        // spoke is no ssh session at all.
        const SshSeat* victim = nullptr;
        // Relies on live being ordered oldest first. With other users' seats A (silent), B and C
        // (both spoke), C is picked first, then A replaces it.
        for (auto it = live.rbegin(); it != live.rend(); ++it) {
            if (it->uid && *it->uid == ownUid) continue;
            if (!victim) victim = &*it;
            if (!it->clientSpoke) {
                victim = &*it;
                break;
            }
        }
        // Every channel belongs to the own user, and those are not evicted for one another.
        if (!victim) {
            out.verdict = SshAdmission::Verdict::wait;
            return out;
        }
        out.verdict = SshAdmission::Verdict::admit;
        out.evict = victim->id;
        return out;
    }
    // Two empty uids compare equal, so all unknown users share one allowance.
    const auto held = static_cast<std::size_t>(
        std::count_if(live.begin(), live.end(), [&](const SshSeat& s) { return s.uid == uid; }));
    if (held >= sshOtherUserShare) {
        out.reason = "у пользователя уже " + std::to_string(held) + " канала из " + std::to_string(sshMaxChannels);
        return out;
    }
    // Own connections still waiting count as seats taken: with one channel free and one waiting,
    // another user is refused.
    if (live.size() + ownWaiting >= sshMaxChannels) {
        out.reason = "каналов " + std::to_string(live.size());
        return out;
    }
    out.verdict = SshAdmission::Verdict::admit;
    return out;
}

std::string sshUserText(std::optional<std::uint32_t> uid) {
    return uid ? orvix::socketOwnerText(*uid) : "неизвестный пользователь";
}

std::string sshHoldersText(const std::vector<SshSeat>& live) {
    // Unknown owners sort first in the map; the order below is by count.
    std::map<std::optional<std::uint32_t>, std::size_t> counts;
    for (const SshSeat& s : live) ++counts[s.uid];
    std::vector<std::pair<std::optional<std::uint32_t>, std::size_t>> byCount(counts.begin(), counts.end());
    // Stable, so equal counts keep the map's order: unknown first, then rising uid.
    std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [uid, n] : byCount) {
        if (!text.empty()) text += ", ";
        text += sshUserText(uid) + " — " + std::to_string(n);
    }
    return text.empty() ? "никто" : text;
}

std::optional<std::string> SshRefusalLog::line(std::int64_t nowMs, std::optional<std::uint32_t> uid,
                                               const std::string& reason, const std::vector<SshSeat>& live) {
    // After a line at 5000 ms, a refusal at 14999 is only counted and one at 15000 is written. A
    // clock that went backwards also writes, rather than silencing the log until it catches up.
    if (lastMs_ && nowMs - *lastMs_ < kRefusalLogEveryMs && nowMs >= *lastMs_) {
        ++leftOut_;
        return std::nullopt;
    }
    lastMs_ = nowMs;
    std::string text =
        "отклонено соединение — " + sshUserText(uid) + ": " + reason + "; каналы держат: " + sshHoldersText(live);
    if (leftOut_ > 0) text += "; отклонено без строки в журнале с прошлой: " + std::to_string(leftOut_);
    leftOut_ = 0;
    return text;
}

}  // namespace orvix
