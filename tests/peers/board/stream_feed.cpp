/*
 * Runs a producer-to-sink loop on a thread that the constructor starts and stop() joins. The mutex
 * guards only the stop flag, so producer and sink run unlocked, and the condition variable cuts a
 * pause short.
 */
#include "tests/peers/board/stream_feed.h"

namespace orvix::test {

StreamFeed::StreamFeed(StreamSink sink, std::chrono::microseconds interval, Producer producer,
                       std::uint64_t count)
    : thread_([this, sink = std::move(sink), interval, producer = std::move(producer), count] {
          run(sink, interval, producer, count);
      }) {}

StreamFeed::~StreamFeed() { stop(); }

void StreamFeed::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StreamFeed::run(StreamSink sink, std::chrono::microseconds interval, Producer producer, std::uint64_t count) {
    auto next = std::chrono::steady_clock::now();
    while (sent_ < count) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
        }
        std::optional<Bytes> payload = producer();
        if (!payload) break;
        sink(*payload);
        ++sent_;
        // Stepping from the previous slot, not from the present time, keeps the average rate:
        // after a slow payload the overdue ones follow without a pause.
        next += interval;
    }
    done_ = true;
}

}  // namespace orvix::test
