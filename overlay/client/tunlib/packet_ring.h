// One direction of a session's packets: a circular buffer of fixed capacity
// from which packet slots are taken at the tail and given back in any
// order; space comes free once every older slot has been given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace orvix {

class PacketRing {
public:
    explicit PacketRing(std::size_t capacity);

    // A slot with room for up to maxSize bytes at the tail, not yet taken:
    // finish it with commit or cancel before the next reserve. Null when the
    // ring has no contiguous room that large (or a reservation is open).
    std::uint8_t* reserve(std::uint32_t maxSize);
    // Takes the open reservation with its final size (at most the reserved).
    void commit(std::uint32_t size);
    // Drops the open reservation.
    void cancel();

    // reserve and commit in one step.
    std::uint8_t* allocate(std::uint32_t size);

    // The size of a live slot, or false when the pointer is not the start of
    // one (foreign, stale or already given back).
    bool slotSize(const std::uint8_t* slot, std::uint32_t& size) const;
    // Gives a live slot back; false (and nothing changed) for any other
    // pointer.
    bool release(const std::uint8_t* slot);

    // Slots taken and not yet given back.
    std::size_t liveSlots() const;

private:
    struct Slot {
        std::size_t offset;
        std::uint32_t size;
        bool released;
    };

    bool findSlot(const std::uint8_t* p, std::size_t& index) const;

    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::deque<Slot> slots_;  // oldest first
    std::size_t tail_ = 0;    // where the next slot starts
    bool reserved_ = false;
    std::size_t reservedOffset_ = 0;
    std::uint32_t reservedSize_ = 0;
};

}  // namespace orvix
