// Application datagrams handed between the program's threads and the
// engine thread in batches: the bytes of a batch lie side by side in one
// buffer that keeps its room from batch to batch, so that a busy pass
// costs no allocation per datagram. Internal to the engine library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "overlay/protocol/bytes.h"

namespace orvix {

// A list of datagrams, each with a peer id and a small tag for its user.
class DatagramBatch {
public:
    struct Item {
        std::uint64_t peer = 0;
        std::size_t offset = 0;
        std::size_t length = 0;
        std::uint32_t tag = 0;
    };

    // Appends a copy of `length` bytes at `data` (none when null).
    void add(std::uint64_t peer, const std::uint8_t* data, std::size_t length,
             std::uint32_t tag = 0);
    const std::vector<Item>& items() const { return items_; }
    const std::uint8_t* bytesOf(const Item& item) const { return bytes_.data() + item.offset; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // Payload bytes held, all items together.
    std::size_t byteCount() const { return bytes_.size(); }
    // Forgets every item and keeps the room for the next batch.
    void clear();
    void swap(DatagramBatch& other) noexcept;

private:
    std::vector<Item> items_;
    Bytes bytes_;
};

// The datagrams that program threads give the engine thread to seal and
// send. A push takes only the outbox's own short lock, never the engine
// lock, and asks for a wake-up only while the engine thread sleeps in its
// wait, once per sleep: an engine thread that is awake takes the whole
// batch in its pass anyway.
class Outbox {
public:
    enum class Push {
        Queued,      // taken; the engine thread will send it
        QueuedWake,  // taken; the caller must wake the engine thread
        QueuedFull,  // taken, and the outbox is full: the caller sends the batch itself
        Closed,      // not taken: no engine thread runs, the caller sends it itself
    };
    // The most a batch holds before the caller is asked to send it: more
    // than a full SSH channel window of frames, so that in normal work the
    // engine thread alone sends.
    static constexpr std::size_t kFullItems = 512;
    static constexpr std::size_t kFullBytes = 1 << 20;

    Push push(std::uint64_t peer, const std::uint8_t* data, std::size_t length);
    // Engine thread, before its wait: true when nothing is queued, and from
    // then on until awake() a push asks for a wake-up.
    bool sleepIfEmpty();
    // Engine thread, after its wait.
    void awake();
    // True while a datagram for the peer is queued.
    bool holds(std::uint64_t peer) const;
    // Moves every queued datagram into `out` (which is emptied first and
    // whose room the outbox keeps for the next batch).
    void takeAll(DatagramBatch& out);
    bool empty() const;
    // While open, pushes are queued; while closed, refused with Closed.
    void open();
    void close();

private:
    mutable std::mutex mu_;
    DatagramBatch batch_;
    bool open_ = false;
    bool sleeping_ = false;
    bool wakeAsked_ = false;
};

}  // namespace orvix
