// A socket of the test's own as the coordinator of an engine state whose
// passes the test drives by hand: it opens the engine's socket, points the
// engine at 127.0.0.1 and its own port, and hands over what the engine sent.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "overlay/engine/engine_impl.h"

namespace orvix::test {

class CoordinatorSocket {
public:
    explicit CoordinatorSocket(Engine::Impl& impl) {
        EXPECT_TRUE(impl.sock.open());
        EXPECT_TRUE(impl.sock.bindAny());
        EXPECT_TRUE(sock_.open());
        EXPECT_TRUE(sock_.bindAny());
        impl.srv = ipv4Endpoint(0x7f000001u, sock_.localPort());
    }

    // Every datagram waiting now. A send to loopback is in the receiver's
    // queue when it returns, so what a pass sent is here once it returned.
    std::vector<Bytes> take() {
        std::vector<Bytes> out;
        while (auto d = receive()) out.push_back(std::move(*d));
        return out;
    }
    // The next datagram, waited for as long as a busy machine may need.
    std::optional<Bytes> next() {
        WakeSignal never;
        if (waitForInput(sock_, never, 30000) != WaitResult::Readable) return std::nullopt;
        return receive();
    }

private:
    std::optional<Bytes> receive() {
        Bytes buf(65535);
        std::size_t length = 0;
        Endpoint from;
        int code = 0;
        if (sock_.receive(buf.data(), buf.size(), length, from, code) != UdpSocket::RecvResult::Datagram)
            return std::nullopt;
        buf.resize(length);
        return buf;
    }

    UdpSocket sock_;
};

}  // namespace orvix::test
