// The viewer on a 24-hour log as the station writes it (channels every
// 200 ms, a ping and a board state every second, a few events), from noon
// to noon so that it passes midnight. Prints the load time, the memory the
// loaded log takes and the time of each seek step (a drag step on the
// timeline, painted), against the goals of 0.5 s per load (the longest of
// them), resident growth and peak under twice the file's size, and 16 ms
// per step (95 of 100 steps). A run whose window did not show, did not load
// the whole day or was not moved and painted by the steps prints no
// figures.
//   tarvex_viewer_bench [loads] [seek steps] [folder]
// With a folder, the day's log is also left in its telem_logs, so that
// TarvexTelem can be tried on it (give the program's own folder).
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_goal.h"
#include "tests/viewer/station_log.h"
#include "viewer/telem_reader.h"
#include "viewer/telem_window.h"
#include "viewer/timeline.h"
#include "viewer/viewer_style.h"

using namespace tarvex::viewer_test;

namespace {

constexpr quint32 kNoon = 12 * 3600 * 1000;
constexpr quint32 kDay = 24 * 3600 * 1000;
constexpr const char* kName = "tarvex_viewer_bench";

std::vector<LogStep> dayOfRecords() {
    std::vector<LogStep> steps;
    steps.reserve(610000);
    steps.push_back(eventAt(kNoon, "SESSION", "start"));
    steps.push_back(eventAt(kNoon + 50, "JOY", "connected: Thrustmaster T.16000M"));
    steps.push_back(eventAt(kNoon + 100, "CONN", "127.0.0.1"));
    for (qint64 ms = 200; ms <= qint64(kDay); ms += 200) {
        const quint32 time = quint32((kNoon + ms) % kDay);
        const qint16 v = qint16((ms / 200 * 37) % 65535 - 32767);
        steps.push_back(channelsAt(time, {v, qint16(-v), 0, qint16(v / 2), -32767, -32767, -32767, -32767, -32767,
                                          -32767, -32767, -32767, -32767, -32767, -32767, -32767}));
        if (ms % 1000 == 0) {
            steps.push_back(pingAt(time, int(20 + ms / 1000 % 90)));
            steps.push_back(boardAt(time, int(ms / 1000 % 100), int(45 + ms / 1000 % 40)));
        }
        if (ms % (3 * 3600 * 1000) == 0) steps.push_back(eventAt(time, "LINK", "down"));
        if (ms % (3 * 3600 * 1000) == 60000) steps.push_back(eventAt(time, "LINK", "up"));
    }
    return steps;
}

// A line of /proc/self/status in kB: "VmRSS" now, "VmHWM" the peak.
long statusKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}
long rssKb() { return statusKb("VmRSS"); }

// Starts the peak resident set afresh from the present one.
bool resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// Counts the paint events of a widget.
class PaintCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
};

struct Figures {
    double median, p95, max;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int loads = argc > 1 ? std::atoi(argv[1]) : 5;
    const int seeks = argc > 2 ? std::atoi(argv[2]) : 300;
    const QString keepIn = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    if (loads < 1 || seeks < 1) return bench::refuse(kName, "loads and seek steps must be at least 1");
    bench::printLoad("before");

    // Written before Qt starts its threads: the writer runs in a child process.
    const std::vector<LogStep> steps = dayOfRecords();
    StationLog log;
    QString error;
    QElapsedTimer clock;
    clock.start();
    if (!writeStationLog(steps, log, error))
        return bench::refuse(kName, "writing the log failed: " + error.toStdString());
    std::printf("24-hour log: %zu records, %lld bytes, written by the station's writer in %lld ms\n", steps.size(),
                static_cast<long long>(log.bytes.size()), static_cast<long long>(clock.elapsed()));

    QApplication app(argc, argv);
    app.setStyleSheet(viewerStyleSheet());
    QTemporaryDir appDir;
    TelemWindow window(appDir.path());  // no log yet
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 30000)) return bench::refuse(kName, "the window was not shown");
    QCoreApplication::processEvents();

    const QString name = QStringLiteral("telem_2026-12-14_12-00-00.tlog");
    installLog(appDir.path(), name, log.bytes);
    if (!keepIn.isEmpty()) std::printf("the log is also in %s\n", qPrintable(installLog(keepIn, name, log.bytes)));
    const double fileMiB = log.bytes.size() / double(1 << 20);
    // The window's loads come first, on a heap that nothing else has grown:
    // the log's bytes in memory are already counted in the start.
    const bool peakReset = resetPeak();
    const long before = rssKb();
    std::vector<double> load;
    for (int i = 0; i < loads; ++i) {
        QElapsedTimer t;
        t.start();
        window.rescan(true);  // reads the file, decodes it, shows its first moment
        load.push_back(t.nsecsElapsed() / 1e6);
    }
    const long after = rssKb();
    const long peak = statusKb("VmHWM");

    std::vector<double> parse;
    for (int i = 0; i < loads; ++i) {
        QElapsedTimer t;
        t.start();
        const TelemLogData data = readTelemLog(log.bytes);
        parse.push_back(t.nsecsElapsed() / 1e6);
        if (data.end != ReadEnd::Complete || data.entries.size() != qsizetype(steps.size()))
            return bench::refuse(kName, "the reader read " + std::to_string(data.entries.size()) + " of " +
                                            std::to_string(steps.size()) + " records");
    }

    // What this machine charges for fresh memory: the entries are as much
    // memory again, touched once each.
    {
        const std::size_t size = std::size_t(50) << 20;
        QElapsedTimer t;
        t.start();
        auto* fresh = static_cast<volatile char*>(std::malloc(size));
        for (std::size_t i = 0; i < size; i += 4096) fresh[i] = 1;
        std::printf("reference: first touch of 50 MiB of fresh memory takes %lld ms here\n",
                    static_cast<long long>(t.elapsed()));
        std::free(const_cast<char*>(fresh));
    }
    log.bytes.clear();
    log.bytes.squeeze();

    // The loads measured are loads of the whole day.
    const EntryList& entries = window.loadedEntries();
    if (entries.size() != qsizetype(steps.size()))
        return bench::refuse(kName, "the window holds " + std::to_string(entries.size()) + " of " +
                                        std::to_string(steps.size()) + " records");
    auto* bar = window.findChild<Timeline*>(QStringLiteral("timeline"));
    if (!bar || bar->width() < 2) return bench::refuse(kName, "the window has no timeline to drag");
    const Figures p = figures(parse), l = figures(load);
    std::printf("decode:  median %.1f ms, max %.1f ms (%d runs, from memory)\n", p.median, p.max, loads);
    std::printf("load:    median %.1f ms, max %.1f ms (file read, decode, first moment shown)\n", l.median, l.max);
    const double grew = (after - before) / 1024.0;
    std::printf("memory:  %lld entries from a %.1f MiB file held in %.1f MiB; resident set grew by %.1f MiB = "
                "%.2fx the file\n",
                static_cast<long long>(entries.size()), fileMiB, entries.bytesHeld() / double(1 << 20), grew,
                grew / fileMiB);
    const double top = (peak - before) / 1024.0;
    if (peakReset)
        std::printf("peak:    resident set at most %.1f MiB above the start while loading = %.2fx the file\n", top,
                    top / fileMiB);
    else
        std::printf("peak:    not measured (the peak resident set cannot be reset here)\n");

    // Drag steps over the whole timeline, each painted before the next: the
    // parts that changed, as the event loop paints them, and for a bound
    // the whole window.
    const int w = bar->width(), y = bar->height() / 2;
    PaintCounter paints;
    bar->installEventFilter(&paints);
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(0, y));
    Figures seek[2];
    for (const bool whole : {false, true}) {
        paints.count = 0;
        int moved = 0;
        std::vector<double> step;
        for (int i = 0; i < seeks; ++i) {
            const QPointF at((i * 7919) % w, y);  // jumps back and forth
            const qint64 shown = window.shownPosition();
            QElapsedTimer t;
            t.start();
            QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(bar, &move);
            QCoreApplication::sendPostedEvents();
            if (whole) window.repaint();
            step.push_back(t.nsecsElapsed() / 1e6);
            moved += window.shownPosition() != shown;
        }
        // Each step must have moved the moment shown and been painted, or
        // its time is that of nothing.
        if (moved < seeks * 9 / 10 || paints.count < seeks * 9 / 10)
            return bench::refuse(kName, std::to_string(seeks) + " seek steps moved the moment shown " +
                                            std::to_string(moved) + " times and painted the timeline " +
                                            std::to_string(paints.count) + " times");
        const Figures s = figures(step);
        seek[whole] = s;
        std::printf("seek:    median %.2f ms, p95 %.2f ms, max %.2f ms per step (%d steps, timeline painted %d times, "
                    "%s)\n",
                    s.median, s.p95, s.max, seeks, paints.count,
                    whole ? "whole window repainted" : "changed parts painted");
    }
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(0, y));

    std::vector<double> view;
    const qint64 first = entries.constFirst().at, length = entries.constLast().at - first;
    for (int i = 0; i < seeks; ++i) {
        QElapsedTimer t;
        t.start();
        window.updateViewAt(first + (i * 7919LL * 1000) % length);
        view.push_back(t.nsecsElapsed() / 1e6);
    }
    const Figures v = figures(view);
    std::printf("readouts: median %.3f ms, max %.3f ms per moment (without painting)\n", v.median, v.max);
    bench::goal("longest load, ms", l.max, bench::Bound::AtMost, 500);
    bench::goal("resident growth / the file's size", grew / fileMiB, bench::Bound::AtMost, 2);
    if (peakReset) bench::goal("peak resident growth / the file's size", top / fileMiB, bench::Bound::AtMost, 2);
    bench::goal("seek step p95, changed parts painted, ms", seek[0].p95, bench::Bound::AtMost, 16);
    bench::goal("seek step p95, whole window repainted, ms", seek[1].p95, bench::Bound::AtMost, 16);
    bench::printLoad("after");
    return 0;
}
