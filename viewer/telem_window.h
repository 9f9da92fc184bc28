// The viewer's window: the list of logs in telem_logs next to the program,
// playback of the chosen log at x1, x2, x4 or x8 on a timeline that seeks,
// the sticks, and for the shown moment the ping, the link and joystick
// state, the board's temperature and CPU load and the last event.
#pragma once

#include <QMainWindow>
#include <QString>

#include <functional>

#include "viewer/telem_entry.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class SticksView;
class Timeline;

class TelemWindow : public QMainWindow {
public:
    // Lists the logs of the folder next to the program and loads the newest.
    TelemWindow();
    // The same for the logs of `appDir` + "/telem_logs".
    explicit TelemWindow(const QString& appDir);

    // Milliseconds on a clock that never steps back; playback advances with it.
    using Clock = std::function<qint64()>;
    // Replaces the playback clock (tests drive their own).
    void setClock(Clock clock);

    // Rebuilds the log list, keeping the selected file selected while it is
    // listed (else the newest); loads the selection when `force` is set or
    // when it is another file than the one loaded.
    void rescan(bool force);
    // Reads the selected file and shows it from its first entry; stops
    // playback first. A file that cannot be opened, or is larger than the
    // size limit, leaves the loaded log shown and says why.
    void loadFile();
    // Shows the log at the moment t (on the log's own timeline).
    void updateViewAt(qint64 t);

    // Files larger than this are not read: the window says so instead of
    // running out of memory (a loaded log takes up to twice its size).
    static constexpr qint64 kDefaultSizeLimit = qint64(512) << 20;
    void setSizeLimit(qint64 bytes) { sizeLimit = bytes; }

    // What is shown: the moment, whether it plays, the loaded log.
    qint64 shownPosition() const { return position; }
    bool isPlaying() const { return playing; }
    const EntryList& loadedEntries() const { return entries; }

private:
    void buildLayout();
    void togglePlay();
    void retime();
    void seek(qint64 t);
    void tick();
    void stopPlaying();
    void resetReadouts();
    int speed() const;

    QString appDir;
    // The loaded log.
    EntryList entries;
    EntryIndex channelIndex;
    EntryIndex pingIndex;
    EntryIndex boardIndex;
    EntryIndex eventIndex;
    QString currentPath;
    qint64 sizeLimit = kDefaultSizeLimit;

    QComboBox* logCombo = nullptr;
    QComboBox* speedCombo = nullptr;
    QPushButton* playButton = nullptr;
    Timeline* timeline = nullptr;
    SticksView* sticksView = nullptr;
    QLabel* infoLabel = nullptr;
    QLabel* timeLabel = nullptr;
    QLabel* pingLabel = nullptr;
    QLabel* linkLabel = nullptr;
    QLabel* joystickLabel = nullptr;
    QLabel* boardLabel = nullptr;
    QLabel* eventLabel = nullptr;
    QTimer* playTimer = nullptr;
    QTimer* rescanTimer = nullptr;

    int currentIndex = 0;
    bool playing = false;
    Clock clock;
    qint64 anchorClockMs = 0;  // the clock when playback was last started, re-timed or sought
    qint64 anchorPos = 0;      // the moment shown then
    qint64 position = 0;       // the moment shown now
};
