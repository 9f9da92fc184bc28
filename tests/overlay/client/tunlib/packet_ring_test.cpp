#include "overlay/client/tunlib/packet_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvix {
namespace {

TEST(PacketRing, SlotsAreGivenBackInAnyOrderAndSpaceReturnsWhenTheOldestIs) {
    PacketRing ring(4096);
    std::uint8_t* a = ring.allocate(1000);
    std::uint8_t* b = ring.allocate(1000);
    std::uint8_t* c = ring.allocate(1000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ring.allocate(1200), nullptr);  // 1096 bytes left at the end

    // Giving back the middle slot frees nothing while the oldest is held.
    EXPECT_TRUE(ring.release(b));
    EXPECT_EQ(ring.allocate(1200), nullptr);
    // Once the oldest goes, the ring wraps into the freed front.
    EXPECT_TRUE(ring.release(a));
    std::uint8_t* d = ring.allocate(1200);
    ASSERT_NE(d, nullptr);
    EXPECT_LT(d, c);
    EXPECT_EQ(ring.liveSlots(), 2u);
}

TEST(PacketRing, RefusesPointersThatAreNotLiveSlots) {
    PacketRing ring(4096);
    std::uint8_t* a = ring.allocate(100);
    ASSERT_NE(a, nullptr);
    std::uint8_t outside[16];
    std::uint32_t size = 0;
    EXPECT_FALSE(ring.release(outside));
    EXPECT_FALSE(ring.release(a + 1));  // inside a slot, not its start
    EXPECT_FALSE(ring.slotSize(a + 8, size));
    EXPECT_TRUE(ring.slotSize(a, size));
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(ring.release(a));
    EXPECT_FALSE(ring.release(a));  // twice
    EXPECT_FALSE(ring.slotSize(a, size));
}

TEST(PacketRing, AReservationShrinksToWhatWasReceived) {
    PacketRing ring(1 << 17);
    std::vector<std::uint8_t*> slots;
    // 65535-byte reservations that turn out to hold 100 bytes each pack
    // densely, so far more than two fit in 128 KiB.
    for (int i = 0; i < 20; ++i) {
        std::uint8_t* p = ring.reserve(65535);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(ring.reserve(10), nullptr) << "a second open reservation";
        ring.commit(100);
        slots.push_back(p);
    }
    for (std::size_t i = 1; i < slots.size(); ++i) EXPECT_EQ(slots[i] - slots[i - 1], 104);
    std::uint8_t* p = ring.reserve(65535);
    ASSERT_NE(p, nullptr);
    ring.cancel();
    EXPECT_EQ(ring.liveSlots(), 20u);
}

TEST(PacketRing, AFullRingRefusesUntilSlotsComeBack) {
    PacketRing ring(1024);
    std::vector<std::uint8_t*> slots;
    while (std::uint8_t* p = ring.allocate(256)) slots.push_back(p);
    ASSERT_EQ(slots.size(), 4u);
    EXPECT_EQ(ring.allocate(1), nullptr);
    EXPECT_EQ(ring.allocate(2000), nullptr);
    for (std::uint8_t* p : slots) EXPECT_TRUE(ring.release(p));
    EXPECT_EQ(ring.liveSlots(), 0u);
    EXPECT_NE(ring.allocate(1024), nullptr);
}

}  // namespace
}  // namespace orvix
