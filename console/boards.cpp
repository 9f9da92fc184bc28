/*
 * Turns directory replies into one chosen board. offerDirectory filters a reply and leaves the
 * list under boardsMu_, where runChooser wakes, copies it and settles the choice through setBoard.
 * The choice sits under targetMu_, a lock of its own, so reading it does not wait for list
 * handling. askBoard is a blocking menu that prints the list, reads a line and resolves it with
 * matchBoard.
 */
#include "console/boards.h"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "console/log.h"
#include "console/text.h"
#include "overlay/protocol/ids.h"

namespace orvix::console {
namespace {

constexpr std::size_t kMaxLine = 65536;

const char* onlineText(bool online) { return online ? "онлайн" : "офлайн"; }

// One line without its end; false at the end of input or past kMaxLine.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    char c = 0;
    bool any = false;
    while (in.get(c)) {
        any = true;
        if (c == '\n') return true;
        // The newline test comes first, so a line of exactly 65536 bytes passes and one more byte
        // fails, leaving the rest unread in the stream.
        if (line.size() >= kMaxLine) return false;
        line += c;
    }
    // Text cut off by the end of input still counts as a line; an end with nothing read gives
    // false, which ends the menu instead of repeating it.
    return any && !line.empty();
}

}  // namespace

std::vector<Board> boardsOf(const std::vector<DeviceInfo>& devices) {
    std::vector<Board> out;
    for (const DeviceInfo& d : devices) {
        if (d.Platform != "rpi") continue;
        out.push_back(Board{d.MAC, stripControl(d.Name), stripControl(d.Serial), d.Online != 0});
    }
    return out;
}

std::string boardListText(const std::vector<Board>& boards) {
    std::string out = fmt::format("Борты в сети ({}):\n", boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const Board& b = boards[i];
        out += fmt::format("  {}) {} {}  serial={}  {}\n", i + 1, padRight(b.name, 20),
                           formatMac(b.mac), b.serial, onlineText(b.online));
    }
    return out;
}

// Each kind of answer is tried over the whole list before the next, so with three boards "2" takes
// the second even if another is named "2". Among equal names the first listed wins.
int matchBoard(const std::vector<Board>& boards, const std::string& answer) {
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (answer == std::to_string(i + 1)) return static_cast<int>(i);
    }
    bool ok = false;
    const std::uint64_t mac = parseMac(answer, &ok);
    if (ok) {
        for (std::size_t i = 0; i < boards.size(); ++i) {
            if (boards[i].mac == mac) return static_cast<int>(i);
        }
    }
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (equalFold(boards[i].name, answer)) return static_cast<int>(i);
    }
    return -1;
}

std::optional<Board> askBoard(const std::vector<Board>& boards, std::istream& in, std::ostream& out) {
    for (;;) {
        out << boardListText(boards) << "Выберите борт (номер, MAC или имя): " << std::flush;
        std::string line;
        if (!readLine(in, line)) return std::nullopt;
        const std::string answer = trimSpace(line);
        if (answer.empty()) continue;
        const int index = matchBoard(boards, answer);
        if (index >= 0) return boards[static_cast<std::size_t>(index)];
        out << "Не понял ввод — попробуйте ещё раз (номер, MAC или имя).\n" << std::flush;
    }
}

std::uint64_t BoardChoice::boardMac() const {
    std::shared_lock<std::shared_mutex> lock(targetMu_);
    return targetMAC_;
}

void BoardChoice::setBoard(const Board& board) {
    {
        std::unique_lock<std::shared_mutex> lock(targetMu_);
        // The first choice stays, and a later call returns without logging. Test and write share
        // one exclusive lock, so two callers cannot both find 0.
        if (targetMAC_ != 0) return;
        targetMAC_ = board.mac;
    }
    logLine(fmt::format("борт выбран: {} ({}) {}", board.name, formatMac(board.mac),
                        onlineText(board.online)));
}

void BoardChoice::offerDirectory(const std::vector<DeviceInfo>& devices) {
    if (boardMac() != 0) return;
    std::vector<Board> boards = boardsOf(devices);
    if (boards.empty()) return;
    std::lock_guard<std::mutex> lock(boardsMu_);
    boards_ = std::move(boards);
    signal_ = true;
    boardsCh_.notify_all();
}

void BoardChoice::runChooser(const Plan& plan) {
    for (;;) {
        std::vector<Board> boards;
        {
            std::unique_lock<std::mutex> lock(boardsMu_);
            // signal_ remembers a list offered before the wait began, so that wake-up is not lost;
            // several offers in between collapse into the latest list.
            boardsCh_.wait(lock, [this] { return signal_ || stopped_; });
            if (stopped_) return;
            signal_ = false;
            // Working on a copy lets the menu block on input while offerDirectory goes on
            // replacing boards_.
            boards = boards_;
        }
        if (boardMac() != 0) return;
        if (plan.list) {
            if (plan.onList) plan.onList(boards);
            return;
        }
        if (plan.wantMac != 0) {
            for (const Board& b : boards) {
                if (b.mac == plan.wantMac) {
                    setBoard(b);
                    return;
                }
            }
            // The wanted board is not in this list, so wait for the next one rather than settle
            // for another board.
            continue;
        }
        if (boards.size() == 1) {
            setBoard(boards[0]);
            return;
        }
        std::optional<Board> answer = plan.ask ? plan.ask(boards) : std::nullopt;
        if (!answer) return;
        setBoard(*answer);
        return;
    }
}

void BoardChoice::stop() {
    std::lock_guard<std::mutex> lock(boardsMu_);
    stopped_ = true;
    boardsCh_.notify_all();
}

}  // namespace orvix::console
