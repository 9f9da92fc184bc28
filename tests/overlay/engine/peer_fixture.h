// An engine and a test board on one test coordinator: the engine's
// datagrams are gathered as they reach its handler, and the board takes a
// device id that gives it the wanted role toward the engine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "overlay/engine/engine.h"
#include "overlay/protocol/ids.h"
#include "tests/overlay/engine/engine_fixture.h"
#include "tests/peers/board/test_board.h"

namespace orvix::test {

// Datagrams handed to one engine's handler, thread-safe.
class Inbox {
public:
    void add(std::uint64_t from, const std::uint8_t* data, std::size_t length) {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back({from, Bytes(data, data + length), false, std::chrono::steady_clock::now()});
    }
    std::vector<BoardDatagram> items() const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<BoardDatagram> items_;
};

// The engine's status row of one peer, if it has one.
inline std::optional<PeerStatus> peerRow(const Engine& engine, std::uint64_t id) {
    const std::string mac = formatMac(id);
    for (const PeerStatus& row : engine.status().Peers)
        if (row.MAC == mac) return row;
    return std::nullopt;
}

class PeerFixture : public EngineFixture {
protected:
    // The engine lives in the base and would outlive the inbox its handler
    // writes to, so it stops first.
    void TearDown() override {
        engine.stop();
        if (board) board->stop();
    }

    // Starts the engine with a handler that records every datagram, and
    // waits for its admission.
    bool connectRecording() {
        engine.setDatagramHandler([this](std::uint64_t from, const std::uint8_t* d, std::size_t n) {
            inbox.add(from, d, n);
        });
        std::string error;
        if (!engine.start(config(), error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return coordinator->waitFor([&] { return engine.status().Connected; }, 30s);
    }

    // A registered board that initiates toward the engine (or responds);
    // towards names another engine than the fixture's.
    TestBoard& startBoard(bool boardInitiates, bool withIdentity = true, std::uint64_t towards = 0) {
        BoardSettings s;
        s.networkKey = coordinator->networkKey();
        s.serial = TestBoard::serialForRole("board-" + std::to_string(::getpid()),
                                            towards != 0 ? towards : engine.deviceId(), boardInitiates);
        s.name = "Rover";
        s.withIdentity = withIdentity;
        s.coordinator = coordinator->endpoint();
        board = std::make_unique<TestBoard>(s);
        std::string error;
        EXPECT_TRUE(board->start(error)) << error;
        EXPECT_TRUE(board->waitFor([&] { return board->registered(); }, 30s));
        return *board;
    }

    // Waits until the engine lists the board among its peers.
    bool engineKnowsBoard() {
        return coordinator->waitFor([&] { return peerRow(engine, board->deviceId()).has_value(); },
                                    30s);
    }

    bool send(std::uint64_t to, const Bytes& data) {
        return engine.sendDatagram(to, data.data(), data.size());
    }

    Inbox inbox;
    std::unique_ptr<TestBoard> board;
};

}  // namespace orvix::test
