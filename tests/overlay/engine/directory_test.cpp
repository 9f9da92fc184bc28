// Directory requests and the deferred calls that hand the answers to the
// program's handler.
#include <gtest/gtest.h>

#include <mutex>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/crypto.h"
#include "tests/overlay/engine/engine_fixture.h"

namespace orvix::test {
namespace {

// The accessors lock mu, and the handlers that append to calls lock it too, so a test can poll the
// collected lists while further calls come in.
struct DirectoryCalls {
    std::mutex mu;
    std::vector<std::vector<DeviceInfo>> calls;
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return calls.size();
    }
    // Returns a copy, so the list stays valid after the lock is gone and a later push_back moves
    // the stored ones. An index past the end throws std::out_of_range.
    std::vector<DeviceInfo> at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mu);
        return calls.at(i);
    }
};

// The serial is derived from the name, so "bravo" gives "sn-bravo", the value the directory test
// expects back from the wire.
DeviceInfo board(std::uint64_t mac, const std::string& name) {
    DeviceInfo d;
    d.MAC = mac;
    d.Name = name;
    d.Platform = "rpi";
    d.Serial = "sn-" + name;
    d.Online = 1;
    d.LastSeen = 1700000000;
    return d;
}

TEST_F(EngineFixture, DirectoryAnswersReachTheHandlerInOrder) {
    auto& coord = startCoordinator();
    coord.addDevice(board(0x0211223344aa, "alpha"));
    DirectoryCalls seen;
    engine.setDirectoryHandler([&](const std::vector<DeviceInfo>& devices) {
        // Handlers run without the engine lock: calling back in is allowed.
        (void)engine.status();
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.calls.push_back(devices);
    });
    std::string error;
    ASSERT_TRUE(startEngine(engine, config(), error)) << error;
    engine.requestDirectory();  // no session yet: nothing is sent
    ASSERT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 30s));
    // Read once the session is up, so an early request that had been kept and sent while
    // connecting would show here.
    EXPECT_EQ(coord.counts().directories, 0u);

    engine.requestDirectory();
    // The first request has to be counted before bravo is added, or the first answer could list it
    // already and the difference of one below would not hold.
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().directories == 1; }, 30s));
    coord.addDevice(board(0x0211223344bb, "bravo"));
    engine.requestDirectory();
    // Waits for the handler calls and not for the coordinator's counter, because a counted request
    // still has its answer to travel and be dispatched.
    ASSERT_TRUE(coord.waitFor([&] { return seen.size() == 2; }, 30s));
    const auto first = seen.at(0);
    const auto second = seen.at(1);
    // Compared with the first answer and not with a fixed number, so it does not matter what else
    // the coordinator lists.
    EXPECT_EQ(second.size(), first.size() + 1);
    bool found = false;
    for (const auto& d : second)
        if (d.MAC == 0x0211223344bb) {
            found = true;
            EXPECT_EQ(d.Name, "bravo");
            EXPECT_EQ(d.Platform, "rpi");
            EXPECT_EQ(d.Serial, "sn-bravo");
            EXPECT_EQ(d.LastSeen, 1700000000u);
        }
    EXPECT_TRUE(found);
}

TEST_F(EngineFixture, RefusedDirectoryAnswerCallsNothing) {
    auto& coord = startCoordinator();
    DirectoryCalls seen;
    engine.setDirectoryHandler([&](const std::vector<DeviceInfo>& devices) {
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.calls.push_back(devices);
    });
    ASSERT_TRUE(connect());
    coord.setDirectoryStatus(1);
    engine.requestDirectory();
    // The status may go back to 0 only after the refused request was counted. Switched earlier,
    // the first answer could be an accepted one and add a second call.
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().directories == 1; }, 30s));
    // Only the second answer lists this device, so its call is known apart.
    coord.addDevice(board(0x0211223344cc, "marker"));
    coord.setDirectoryStatus(0);
    engine.requestDirectory();
    // Reads seen.calls directly under its own lock. Calling seen.size() or seen.at() in here would
    // lock the same non-recursive mutex twice.
    auto markerCalled = [&] {
        std::lock_guard<std::mutex> lock(seen.mu);
        for (const auto& call : seen.calls)
            for (const auto& d : call)
                if (d.Name == "marker") return true;
        return false;
    };
    ASSERT_TRUE(coord.waitFor(markerCalled, 30s));
    // Answers are handled in order, so the refused one came first: had it
    // produced a call, that call would be here before the marker's.
    EXPECT_EQ(seen.size(), 1u);
}

// A handler that ran while holding a lock requestDirectory needs would hang on its first call, and
// the count would never reach 2. The counter is atomic because the test polls it while the handler
// raises it.
TEST_F(EngineFixture, HandlerMaySendARequestItself) {
    auto& coord = startCoordinator();
    std::atomic<int> calls{0};
    engine.setDirectoryHandler([&](const std::vector<DeviceInfo>&) {
        // Only the first call asks again, so the chain ends after two calls.
        if (++calls == 1) engine.requestDirectory();
    });
    ASSERT_TRUE(connect());
    engine.requestDirectory();
    EXPECT_TRUE(coord.waitFor([&] { return calls.load() == 2; }, 30s));
}

// The deferred calls, driven directly on the engine state.
class DeferredDirectory : public ::testing::Test {
protected:
    // Both sessions take the same random key, so what coordinatorSide seals is what impl.s2c can
    // open.
    void SetUp() override {
        const Bytes key = randomBytes(32);
        ASSERT_TRUE(impl.s2c.init(key));
        ASSERT_TRUE(coordinatorSide.init(key));
    }
    // Builds an answer as the coordinator would seal it. The payload is encrypted together with
    // the packet's own header, so the two have to stay together for the payload to open.
    Packet answer(std::uint8_t status, std::vector<DeviceInfo> devices) {
        DirectoryOk ok;
        ok.Status = status;
        ok.Devices = std::move(devices);
        const Bytes plain = ok.marshal();
        Packet p;
        p.Header = newHeader(TypeDirectoryOk, 7, 0, 1);
        p.Payload = coordinatorSide.encrypt(p.Header, plain.data(), plain.size());
        return p;
    }
    Engine::Impl impl;
    Session coordinatorSide;
};

// The handler is looked up when the answer arrives. Without one nothing is queued, so a handler
// set afterwards has no call to receive even when the queue is run.
TEST_F(DeferredDirectory, NoHandlerDropsTheAnswerForGood) {
    impl.onDirectoryOk(answer(0, {board(1, "a")}));
    EXPECT_TRUE(impl.pendingCalls.empty());
    int calls = 0;
    impl.setDirectoryHandler([&](const std::vector<DeviceInfo>&) { ++calls; });
    impl.runPendingCalls();
    EXPECT_EQ(calls, 0);
}

// Each queued call keeps the handler that was set when its answer came in. The two-device answer
// arrives under the first handler and the empty one under the second, which gives "old:2" and then
// "new".
TEST_F(DeferredDirectory, CallUsesTheHandlerOfItsArrival) {
    std::vector<std::string> called;
    impl.setDirectoryHandler([&](const std::vector<DeviceInfo>& d) {
        called.push_back("old:" + std::to_string(d.size()));
    });
    impl.onDirectoryOk(answer(0, {board(1, "a"), board(2, "b")}));
    impl.setDirectoryHandler([&](const std::vector<DeviceInfo>&) { called.push_back("new"); });
    impl.onDirectoryOk(answer(0, {}));
    // Run only after the handler was replaced: a queue that looked up the current handler at this
    // point would record "new" twice.
    impl.runPendingCalls();
    EXPECT_EQ(called, (std::vector<std::string>{"old:2", "new"}));
    EXPECT_TRUE(impl.pendingCalls.empty());
}

TEST_F(DeferredDirectory, RefusedOrUnopenedAnswersQueueNothing) {
    // A handler has to be set, because without one even a good answer queues nothing and the check
    // at the end would prove nothing.
    impl.setDirectoryHandler([](const std::vector<DeviceInfo>&) {});
    impl.onDirectoryOk(answer(1, {board(1, "a")}));
    Packet garbage = answer(0, {});
    // One flipped bit in the sealed payload keeps it from opening, so this answer is dropped
    // although its status is 0.
    garbage.Payload[0] ^= 1;
    impl.onDirectoryOk(garbage);
    EXPECT_TRUE(impl.pendingCalls.empty());
}

}  // namespace
}  // namespace orvix::test
