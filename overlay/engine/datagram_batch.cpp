// Datagram batches and the outbox of the program's threads.
#include "overlay/engine/datagram_batch.h"

#include <utility>

namespace orvix {

// Stores datagrams as offsets into one shared byte buffer and queues them under a mutex for the
// engine thread. Pushes append to the batch, and a drain swaps the whole batch out. The open,
// sleeping and wake-asked flags decide what each push tells its caller to do.
void DatagramBatch::add(std::uint64_t peer, const std::uint8_t* data, std::size_t length,
                        std::uint32_t tag) {
    if (!data) length = 0;
    items_.push_back(Item{peer, bytes_.size(), length, tag});
    bytes_.insert(bytes_.end(), data, data + length);
}

void DatagramBatch::clear() {
    items_.clear();
    bytes_.clear();
}

void DatagramBatch::swap(DatagramBatch& other) noexcept {
    items_.swap(other.items_);
    bytes_.swap(other.bytes_);
}

Outbox::Push Outbox::push(std::uint64_t peer, const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return Push::Closed;
    batch_.add(peer, data, length);
    // Fullness is tested before sleep: the caller then sends the batch itself, so no wake-up is
    // requested. The 512th item already returns QueuedFull.
    if (batch_.size() >= kFullItems || batch_.byteCount() >= kFullBytes) return Push::QueuedFull;
    if (sleeping_ && !wakeAsked_) {
        wakeAsked_ = true;
        return Push::QueuedWake;
    }
    return Push::Queued;
}

bool Outbox::sleepIfEmpty() {
    std::lock_guard<std::mutex> lock(mu_);
    // Testing and marking share one lock hold, so a push lands either before the test or after the
    // mark, where it asks for a wake-up.
    sleeping_ = batch_.empty();
    return sleeping_;
}

void Outbox::awake() {
    std::lock_guard<std::mutex> lock(mu_);
    sleeping_ = false;
    wakeAsked_ = false;
}

void Outbox::takeAll(DatagramBatch& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(mu_);
    // The emptied `out` becomes the new queue, so its capacity is reused.
    batch_.swap(out);
}

bool Outbox::holds(std::uint64_t peer) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const DatagramBatch::Item& item : batch_.items())
        if (item.peer == peer) return true;
    return false;
}

bool Outbox::empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return batch_.empty();
}

void Outbox::open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
}

void Outbox::close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    sleeping_ = false;
    wakeAsked_ = false;
}

}  // namespace orvix
