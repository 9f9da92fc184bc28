// The boards of the network as the console shows and chooses them: the
// list, the menu read line by line, and the chooser task that waits for
// directory replies and picks one board by -mac, as the only one, or by
// the operator's answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "overlay/protocol/messages.h"

namespace orvix::console {

// One board of the directory, its texts already stripped of control
// characters so that nothing from the network can steer the terminal.
struct Board {
    std::uint64_t mac = 0;
    std::string name;
    std::string serial;
    bool online = false;
};

// The entries whose platform is exactly "rpi", in the order received.
std::vector<Board> boardsOf(const std::vector<DeviceInfo>& devices);

// "Борты в сети (n):" and one numbered line per board.
std::string boardListText(const std::vector<Board>& boards);

// The board an answer names: its number as printed (1..n, no leading
// zeros), its device id, or its name in any case; -1 when none.
int matchBoard(const std::vector<Board>& boards, const std::string& answer);

// The menu: list, prompt, one line of input, until an answer matches.
// No answer at the end of input or on a line over 65536 bytes.
std::optional<Board> askBoard(const std::vector<Board>& boards, std::istream& in, std::ostream& out);

// The chosen board and the latest board list between the directory
// handler, the chooser task and everything that needs the choice.
class BoardChoice {
public:
    // The chosen board's id; 0 while none is chosen.
    std::uint64_t boardMac() const;
    // Records the choice (once) and logs it.
    void setBoard(const Board& board);
    // The directory handler's part: ignored once a board is chosen; a
    // list with no board changes nothing; otherwise the boards replace the
    // list and the chooser is woken.
    void offerDirectory(const std::vector<DeviceInfo>& devices);

    // What the chooser does with a list in -list mode (print and end).
    struct Plan {
        bool list = false;
        std::uint64_t wantMac = 0;  // 0: no -mac
        std::function<void(const std::vector<Board>&)> onList;
        // The menu for two or more boards; nullopt ends the chooser.
        std::function<std::optional<Board>(const std::vector<Board>&)> ask;
    };
    // The chooser task: waits for lists and chooses as the plan says; ends
    // once a board is chosen, after -list, when the menu gives no answer,
    // or after stop().
    void runChooser(const Plan& plan);
    void stop();

private:
    mutable std::shared_mutex targetMu_;
    std::uint64_t targetMAC_ = 0;

    std::mutex boardsMu_;
    std::condition_variable boardsCh_;
    std::vector<Board> boards_;
    bool signal_ = false;
    bool stopped_ = false;
};

}  // namespace orvix::console
