// Keeps the display or the system awake while the station runs, through
// the desktop's inhibit services on the session bus: the screen saver's
// (the display stays on) and the power manager's (the system does not
// suspend). Without a session bus, or without these services, nothing
// happens. One state holds at a time; each request replaces the last.
#pragma once

#include <QObject>

#include <memory>

enum class AwakeState {
    None,     // the desktop's own idle rules
    Display,  // the display stays on (and the system with it)
    System,   // the system stays up; the display may turn off
};

class KeepAwake : public QObject {
    Q_OBJECT
public:
    // The process's one instance, made on first use on the GUI thread.
    static KeepAwake& instance();
    ~KeepAwake() override;

    // Takes the new state's inhibition before it gives up the old one's.
    void request(AwakeState state);
    AwakeState state() const { return state_; }

    // One inhibition: its service and what it holds now.
    struct Hold;

private:
    KeepAwake();
    void want(Hold& hold, bool wanted);

    AwakeState state_ = AwakeState::None;
    std::unique_ptr<Hold> display_;
    std::unique_ptr<Hold> system_;
};
