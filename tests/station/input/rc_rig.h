// The station's RC side as the main window wires it, for end-to-end tests:
// a joystick over the scripted hidapi, the RC link client aimed at the
// link's control bridge, and the ping replies it hands over, parsed. On the
// board's side, an answerer for its control service that replies to pings
// as a board does, and the RC channel packets it received, decoded.
#pragma once

#include <QList>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/input/control_messages.h"
#include "station/input/crossfire_client.h"
#include "station/input/joystick_handler.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/test_board.h"

namespace tarvex::test {

inline constexpr char kRigJoystickPath[] = "/dev/hidraw-rig";
inline constexpr char kRigJoystickName[] = "Tarvex Rig Joystick";

class RcRig {
public:
    // Resets the scripted hidapi and plugs the joystick in; nothing runs
    // before start().
    explicit RcRig(quint16 bridgePort);
    ~RcRig();

    // Starts the client; true once the joystick is open and the client has
    // reported it.
    bool start();
    // A report moving every axis to one raw 11-bit value (0..2047).
    void move(int raw);
    // A report with each of the 16 axes at its own raw value.
    void moveEach(const std::array<int, 16>& raw);
    // A ping request on the client's socket, as the main window sends it.
    void ping(quint32 seq);
    void unplug();
    void plug();

    JoystickHandler& joystick() { return *joystick_; }
    CrossfireClient& client() { return *client_; }
    // Replies parsed so far, oldest first.
    const QList<PingReply>& pingReplies() const { return pings_; }
    bool hasPingReply(quint32 seq) const;
    int joystickLost() const { return lost_; }
    int joystickConnected() const { return connected_; }

private:
    qint64 clockMs_ = 1'700'000'000'000;
    std::unique_ptr<JoystickHandler> joystick_;
    std::unique_ptr<CrossfireClient> client_;
    QList<PingReply> pings_;
    int lost_ = 0;
    int connected_ = 0;
};

// The CRSF value the client sends for a raw axis value.
quint16 crsfOfRaw(int raw);

// Makes the board's control service answer pings with a fixed health.
void answerPings(orvix::test::ControlService& control);

// Channel 0 of every RC channel packet the board received, oldest first.
std::vector<std::uint16_t> rcChannel0(const orvix::test::ControlService& control);

// When each RC channel packet (32 bytes on the control stream) from the
// station reached the board's socket since construction, on the monotonic
// clock: the board's kernel takes the time, so a board thread that waits
// for a core does not add to it.
class RcArrivals {
public:
    using Time = std::chrono::steady_clock::time_point;
    explicit RcArrivals(const orvix::test::TestBoard& board);
    std::vector<Time> times() const;

private:
    const orvix::test::TestBoard& board_;
    Time since_;
};

// The median of the gaps between successive times, in ms; -1 with fewer
// than two.
double medianGapMs(const std::vector<RcArrivals::Time>& times);

}  // namespace tarvex::test
