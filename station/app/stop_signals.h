// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, a service manager, a
// terminal's Ctrl-C) as a request to end: the handler only writes a byte
// into a pipe, and the event loop, which watches the pipe, runs the
// station's own end there. A signal the process was started with ignored
// (nohup, a shell's background job) stays ignored.
//
// Qt, GStreamer and the translations take a while to load before the
// handlers can go in: holdStopSignals, first thing in main, blocks the three
// signals so that one arriving then waits, and StopSignals unblocks them once
// its handlers are in place, which delivers it to them.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every
// thread it starts later). Call it before any other thread exists.
void holdStopSignals();
// Unblocks them again in the calling thread: their default actions (or the
// handlers, once installed) apply.
void releaseStopSignals();

class StopSignals : public QObject {
public:
    // Installs the handlers and watches the pipe; onStop then runs on this
    // thread in whatever event loop runs, once for the signals that came
    // together. Needs the application object. One instance per process.
    // Unblocks the signals holdStopSignals held, in the calling thread.
    explicit StopSignals(std::function<void()> onStop, QObject* parent = nullptr);
    // Puts the default actions back and closes the pipe.
    ~StopSignals() override;

    // A stop signal has arrived since installation.
    bool requested() const { return requested_; }

private:
    void drain();

    std::function<void()> onStop_;
    QSocketNotifier* notifier_ = nullptr;
    bool requested_ = false;
};
