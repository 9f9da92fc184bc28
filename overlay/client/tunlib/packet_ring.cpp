/*
 * Hands out contiguous packet slots from a fixed buffer and takes them back in any order. A slot
 * is reserved at the tail, filled, then committed with its real size, which queues it in slots_;
 * space is reclaimed from the oldest slot onwards. The ring has no lock of its own, so callers
 * must serialise access to it.
 */
#include "overlay/client/tunlib/packet_ring.h"

namespace orvix {

namespace {

// Slots start on 8-byte boundaries so that callers may read IP headers in
// place.
constexpr std::size_t kSlotAlign = 8;

// Rounds up to a multiple of 8: 1500 becomes 1504, while 1504 stays.
std::size_t alignUp(std::size_t n) { return (n + kSlotAlign - 1) & ~(kSlotAlign - 1); }

}  // namespace

PacketRing::PacketRing(std::size_t capacity)
    : capacity_(capacity), buffer_(new std::uint8_t[capacity]) {}

std::uint8_t* PacketRing::reserve(std::uint32_t maxSize) {
    if (reserved_ || maxSize == 0) return nullptr;
    const std::size_t need = alignUp(maxSize);
    if (need > capacity_) return nullptr;
    std::size_t offset = 0;
    // An empty ring restarts at 0, which makes the whole buffer one contiguous run again.
    if (slots_.empty()) {
        tail_ = 0;
        offset = 0;
    } else {
        const std::size_t head = slots_.front().offset;
        if (tail_ > head) {
            // Free space runs from the tail to the end, then from 0 to head.
            if (capacity_ - tail_ >= need) {
                offset = tail_;
            } else if (head >= need) {
                // With capacity 131072, tail 130000 and head 8000, a need of 1504 does not fit in
                // the last 1072 bytes, so the slot starts at 0 and that end piece stays unused for
                // this lap.
                offset = 0;
            } else {
                return nullptr;
            }
        } else {
            // The live slots wrap: free space lies between tail and head.
            if (head - tail_ >= need) {
                offset = tail_;
            } else {
                return nullptr;
            }
        }
    }
    reserved_ = true;
    reservedOffset_ = offset;
    reservedSize_ = maxSize;
    return buffer_.get() + offset;
}

void PacketRing::commit(std::uint32_t size) {
    if (!reserved_) return;
    reserved_ = false;
    // A size of zero or above the reservation drops it, leaving the tail where it was.
    if (size == 0 || size > reservedSize_) return;
    slots_.push_back(Slot{reservedOffset_, size, false});
    // Advances by the final size, not the reserved one: 65535 reserved and 1500 committed uses
    // 1504 bytes.
    tail_ = reservedOffset_ + alignUp(size);
}

// Clearing the flag is enough because reserve never moves the tail.
void PacketRing::cancel() { reserved_ = false; }

std::uint8_t* PacketRing::allocate(std::uint32_t size) {
    std::uint8_t* p = reserve(size);
    if (p != nullptr) commit(size);
    return p;
}

bool PacketRing::findSlot(const std::uint8_t* p, std::size_t& index) const {
    const std::uint8_t* base = buffer_.get();
    if (p < base || p >= base + capacity_) return false;
    const auto offset = static_cast<std::size_t>(p - base);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        // Only the exact start of a slot matches; a pointer into its middle is refused.
        if (slots_[i].offset == offset && !slots_[i].released) {
            index = i;
            return true;
        }
    }
    return false;
}

bool PacketRing::slotSize(const std::uint8_t* slot, std::uint32_t& size) const {
    std::size_t index = 0;
    if (!findSlot(slot, index)) return false;
    size = slots_[index].size;
    return true;
}

bool PacketRing::release(const std::uint8_t* slot) {
    std::size_t index = 0;
    if (!findSlot(slot, index)) return false;
    // If the second slot is released before the first, it is only marked; releasing the first then
    // removes both.
    slots_[index].released = true;
    while (!slots_.empty() && slots_.front().released) slots_.pop_front();
    return true;
}

std::size_t PacketRing::liveSlots() const {
    std::size_t n = 0;
    for (const Slot& s : slots_) n += s.released ? 0 : 1;
    return n;
}

}  // namespace orvix
