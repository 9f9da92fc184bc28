// The GUI thread's stalls during a benchmark: how late a 20 ms tick on it
// comes, counted as the station's render tick counts its hitches (more than
// 60 ms late), and an optional block of the thread once a second to stand
// for a stuck GUI.
#pragma once

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>

class GuiStalls {
public:
    // Blocks the calling (GUI) thread for stallMs once a second while
    // started; 0: never.
    explicit GuiStalls(int stallMs) : stallMs_(stallMs) {
        QObject::connect(&stall_, &QTimer::timeout,
                         [this] { std::this_thread::sleep_for(std::chrono::milliseconds(stallMs_)); });
        tick_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const double late = std::chrono::duration<double, std::milli>(now - lastTick_).count() - 20.0;
            lastTick_ = now;
            if (late > 60) ++hitches_;
            longestLateMs_ = std::max(longestLateMs_, late);
        });
    }
    void start() {
        if (stallMs_ > 0) stall_.start(1000);
        lastTick_ = Clock::now();
        tick_.start(20);
    }
    void stop() {
        tick_.stop();
        stall_.stop();
    }
    int hitches() const { return hitches_; }
    double longestLateMs() const { return longestLateMs_; }

private:
    using Clock = std::chrono::steady_clock;
    int stallMs_;
    QTimer stall_;
    QTimer tick_;
    Clock::time_point lastTick_ = Clock::now();
    int hitches_ = 0;
    double longestLateMs_ = 0;
};
