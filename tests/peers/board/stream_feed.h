// Paces a producer on its own thread: every interval it asks the producer
// for the next payload and hands it to a sink (a board's streamSink), until
// the producer has no more, the count is reached or the feed is stopped.
// For sources that are asked for one payload at a time; sources that push
// from a thread of their own call the sink directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "overlay/protocol/bytes.h"
#include "tests/peers/board/test_board.h"

namespace orvix::test {

class StreamFeed {
public:
    // The next payload, or nullopt when the source is done.
    using Producer = std::function<std::optional<Bytes>()>;

    StreamFeed(StreamSink sink, std::chrono::microseconds interval, Producer producer,
               std::uint64_t count = std::numeric_limits<std::uint64_t>::max());
    // Stops the thread.
    ~StreamFeed();
    StreamFeed(const StreamFeed&) = delete;
    StreamFeed& operator=(const StreamFeed&) = delete;

    void stop();
    // Payloads handed to the sink so far.
    std::uint64_t sent() const { return sent_; }
    // The producer is done, the count reached or the feed stopped.
    bool done() const { return done_; }

private:
    void run(StreamSink sink, std::chrono::microseconds interval, Producer producer, std::uint64_t count);

    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace orvix::test
