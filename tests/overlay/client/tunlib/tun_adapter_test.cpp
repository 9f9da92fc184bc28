// The adapter library's entry points as the loader finds them, against the
// tun driver inside a namespace of its own: what each call returns and the
// errno it leaves when it refuses.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "overlay/client/tun_loader.h"
#include "tests/overlay/client/netns_scope.h"

namespace orvix {
namespace {

class TunAdapterLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = loadTunLibrary();
        ASSERT_NE(module_, nullptr);
        ASSERT_TRUE(resolveTunEntryPoints(module_, tun));
    }
    void TearDown() override { unloadTunLibrary(module_); }
    TunEntryPoints tun;

private:
    void* module_ = nullptr;
};

TEST_F(TunAdapterLibrary, OpenFindsOnlyExistingAdaptersAndCreateOnlyNewOnes) {
    ORVIX_ENTER_NETNS(ns);
    errno = 0;
    EXPECT_EQ(tun.openAdapter(u"orvixl0"), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::if_nametoindex("orvixl0"), 0u) << "open must not create";

    TunAdapterHandle created = tun.createAdapter(u"orvixl0", u"Wintun", nullptr);
    ASSERT_NE(created, nullptr);
    std::uint64_t luid = 0;
    tun.getAdapterLuid(created, &luid);
    EXPECT_EQ(luid, ::if_nametoindex("orvixl0"));
    errno = 0;
    EXPECT_EQ(tun.createAdapter(u"orvixl0", u"Wintun", nullptr), nullptr);
    EXPECT_EQ(errno, EBUSY);
    tun.closeAdapter(created);
    EXPECT_EQ(::if_nametoindex("orvixl0"), 0u) << "gone with its last user";

    for (const char16_t* bad : {u"", u"a/b", u"with space", u"..", u"sixteen-bytes-xx"}) {
        errno = 0;
        EXPECT_EQ(tun.createAdapter(bad, u"Wintun", nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(tun.openAdapter(bad), nullptr);
    }
    EXPECT_EQ(tun.createAdapter(nullptr, u"Wintun", nullptr), nullptr);
}

TEST_F(TunAdapterLibrary, SessionsRefuseBadCapacitiesAndBadPackets) {
    ORVIX_ENTER_NETNS(ns);
    TunAdapterHandle adapter = tun.createAdapter(u"orvixl1", u"Wintun", nullptr);
    ASSERT_NE(adapter, nullptr);
    for (std::uint32_t capacity : {0u, 0x1000u, 0x300000u, 0x8000000u}) {
        errno = 0;
        EXPECT_EQ(tun.startSession(adapter, capacity), nullptr) << capacity;
        EXPECT_EQ(errno, EINVAL);
    }
    // Without IPv6 the kernel has nothing of its own to send once the link
    // is up (no router solicitations, no listener reports).
    {
        std::ofstream off("/proc/sys/net/ipv6/conf/orvixl1/disable_ipv6");
        off << "1\n";
    }
    TunSessionHandle session = tun.startSession(adapter, 0x20000);
    ASSERT_NE(session, nullptr);
    EXPECT_GE(tun.getReadWaitEvent(session), 0);

    // Nothing has arrived on an interface without addresses.
    std::uint32_t size = 1234;
    errno = 0;
    EXPECT_EQ(tun.receivePacket(session, &size), nullptr);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(tun.allocateSendPacket(session, 0), nullptr);
    EXPECT_EQ(tun.allocateSendPacket(session, 65536), nullptr);
    // The send ring holds what fits and refuses the rest until slots go out.
    std::vector<std::uint8_t*> slots;
    while (std::uint8_t* slot = tun.allocateSendPacket(session, 65535)) slots.push_back(slot);
    EXPECT_EQ(slots.size(), 2u) << "128 KiB hold two packets of 65535 bytes";
    EXPECT_EQ(errno, ENOBUFS);
    std::uint8_t foreign[64] = {};
    tun.sendPacket(session, foreign);  // not a slot: ignored
    tun.releaseReceivePacket(session, foreign);
    slots[0][0] = 0x45;  // a malformed packet the kernel drops
    tun.sendPacket(session, slots[0]);
    EXPECT_NE(tun.allocateSendPacket(session, 65535), nullptr) << "the slot came back";

    // The session keeps the interface alive if the adapter goes first.
    tun.closeAdapter(adapter);
    EXPECT_NE(::if_nametoindex("orvixl1"), 0u);
    tun.endSession(session);
    EXPECT_EQ(::if_nametoindex("orvixl1"), 0u);
    EXPECT_EQ(tun.getReadWaitEvent(nullptr), -1);
}

}  // namespace
}  // namespace orvix
