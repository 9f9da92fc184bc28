// Recording the board's video to MP4: a branch on the pipeline's tee that
// decodes the stream again, burns in the last ping time, encodes it with
// x264 and writes a fragmented MP4 file. Stopping sends an end of stream
// down the branch and waits until it has passed the muxer into the file.
// A branch that fails (a full disk) never stops the tee: its guard hands
// the tee "not linked" instead of the error, so the display goes on while
// the error is on the bus and the branch waits for the operator's stop.
#include <gst/gst.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "overlay/protocol/thread_order.h"
#include "station/base/log_categories.h"
#include "station/base/log_file.h"
#include "station/video/video_widget.h"

namespace {

constexpr int kStopWaitMs = 3000;
constexpr int kStopStepMs = 50;

}  // namespace

struct RecBranch {
    GstElement* guard = nullptr;
    GstElement* queue = nullptr;
    GstElement* decode = nullptr;
    GstElement* convert = nullptr;
    GstElement* rawQueue = nullptr;
    GstElement* enc = nullptr;
    GstElement* parse = nullptr;
    GstElement* mux = nullptr;
    GstElement* sink = nullptr;
    GstElement* text = nullptr;
    GstPad* teePad = nullptr;
    // The file as the branch created it, until the sink has opened it too.
    int fd = -1;
    // Released when the end of stream reaches the file sink, that is when
    // the muxer has written the end of the file.
    QSemaphore eosAtSink;

    ~RecBranch() {
        if (fd >= 0) ::close(fd);
    }

    // In the order the data flows.
    std::array<GstElement*, 10> chain() const {
        return {guard, queue, decode, convert, rawQueue, text, enc, parse, mux, sink};
    }
};

namespace {

// Times that only go forward, for a probe on one pad of the branch (one
// streaming thread): whether the first picture came in, the last time let
// through, a picture's length, and the shift that later pictures carry.
struct ForwardClock {
    bool started = false;
    GstClockTime last = GST_CLOCK_TIME_NONE;
    GstClockTime step = GST_SECOND / 30;
    GstClockTimeDiff shift = 0;
};

GstClockTime bufferTime(GstBuffer* buffer) {
    return GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
}

// Less apart than this, two pictures can fall on one tick of the file's
// clock (a third of a millisecond at 30 pictures a second).
constexpr GstClockTimeDiff kLeastApart = GST_MSECOND;

// A picture whose time is not well after the last one goes on a picture
// after it, and the pictures that follow keep that shift; a step forward
// (the board's pause) is kept as it is. The muxer takes no picture older
// than the one before: it stacks such pictures on one instant until the
// times catch up, and a player shows none of them.
void keepForward(ForwardClock& clock, GstPadProbeInfo* info) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime at = bufferTime(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(at)) return;
    if (GST_BUFFER_DURATION_IS_VALID(buffer) && GST_BUFFER_DURATION(buffer) > 0)
        clock.step = GST_BUFFER_DURATION(buffer);
    if (GST_CLOCK_TIME_IS_VALID(clock.last) &&
        GstClockTimeDiff(at) + clock.shift < GstClockTimeDiff(clock.last) + kLeastApart)
        clock.shift = GstClockTimeDiff(clock.last + clock.step) - GstClockTimeDiff(at);
    clock.last = GstClockTime(GstClockTimeDiff(at) + clock.shift);
    if (clock.shift == 0) return;
    buffer = gst_buffer_make_writable(buffer);
    if (GST_BUFFER_PTS_IS_VALID(buffer)) GST_BUFFER_PTS(buffer) += clock.shift;
    if (GST_BUFFER_DTS_IS_VALID(buffer)) GST_BUFFER_DTS(buffer) += clock.shift;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
}

// Made on the GUI thread, used on a streaming thread, freed with its probe.
ForwardClock* newForwardClock() {
    auto* clock = new ForwardClock;
    orvix::thread_order::release(clock);
    return clock;
}

void freeForwardClock(gpointer clock) {
    orvix::thread_order::acquire(clock);
    delete static_cast<ForwardClock*>(clock);
}

// At the muxer's input. The parser now and then hands on a picture with its
// decoding time but no presentation time (seen when the stream arrives
// late), and the muxer would end the whole recording with an error on it.
// The encoder makes no B-frames here, so the decoding time is the
// presentation time; a picture with neither is dropped. Such decoding
// times are the parser's guesses, a picture apart, and can run ahead of the
// pictures after them: the times are kept going forward here too.
GstPadProbeReturn onMuxInput(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& clock = *static_cast<ForwardClock*>(user);
    const orvix::thread_order::CallbackScope scope(&clock);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) {
        if (!GST_BUFFER_DTS_IS_VALID(buffer)) return GST_PAD_PROBE_DROP;
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    keepForward(clock, info);
    return GST_PAD_PROBE_OK;
}

// The running time of a buffer time on a pad, by the segment the pad holds
// (the one it pushes before its offset), below zero for a time before the
// segment's start; false without a segment.
bool runningTimeAt(GstPad* pad, GstClockTime at, gint64& runningTime) {
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event) return false;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    guint64 magnitude = 0;
    const int sign = gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, at, &magnitude);
    gst_event_unref(event);
    runningTime = sign * gint64(magnitude);
    return sign != 0;
}

// On the parser's output, until the first picture for the muxer: from it
// on, the running time counts from zero again. The branch's queue drops
// rather than hold up the tee, and a branch slow to start loses its first
// seconds there, key frames and all; the muxer would write the file's
// pictures from their first but count the seconds lost in its duration.
GstPadProbeReturn onFirstParsed(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    GstClockTime at = GST_BUFFER_DTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(at) ||
        (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_PTS(buffer) < at))
        at = GST_BUFFER_PTS(buffer);
    // A picture with no time is dropped at the muxer's input; the next one
    // is the first.
    if (!GST_CLOCK_TIME_IS_VALID(at)) return GST_PAD_PROBE_OK;
    // The encoder's first picture can also come before its segment's start
    // (a running time below zero), which the muxer counts from too. As at
    // the tee, the pad sends its segment again, moved, before this buffer.
    gint64 runningTime = 0;
    if (runningTimeAt(pad, at, runningTime) && runningTime != 0)
        gst_pad_set_offset(pad, gst_pad_get_offset(pad) - runningTime);
    return GST_PAD_PROBE_REMOVE;
}

// Nothing before the first key frame goes in (the branch's decoder cannot
// start before one), and from it on the branch's running time counts from
// zero: the file's times are the recording's own, not the session's before
// it began.
GstPadProbeReturn startBranch(GstPad* pad, GstBuffer* buffer, ForwardClock& clock) {
    const GstClockTime at = bufferTime(buffer);
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) || !GST_CLOCK_TIME_IS_VALID(at))
        return GST_PAD_PROBE_DROP;
    gint64 runningTime = 0;
    if (!runningTimeAt(pad, at, runningTime) || runningTime < 0) return GST_PAD_PROBE_DROP;
    // The pad sends its segment again, moved, before this buffer.
    gst_pad_set_offset(pad, -runningTime);
    clock.started = true;
    clock.last = at;
    return GST_PAD_PROBE_OK;
}

// On the tee's pad of the branch. The stream's times can step back: the
// jitter buffer, resetting its clock after the station fell behind, goes
// back from the packets' own times to their arrival. The display does not
// mind; the branch's decoder and encoder get times that go forward.
GstPadProbeReturn onBranchInput(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
    auto& clock = *static_cast<ForwardClock*>(user);
    const orvix::thread_order::CallbackScope scope(&clock);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    if (!clock.started) return startBranch(pad, buffer, clock);
    keepForward(clock, info);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onSinkEvent(GstPad*, GstPadProbeInfo* info, gpointer user) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_EOS)
        static_cast<RecBranch*>(user)->eosAtSink.release();
    return GST_PAD_PROBE_OK;
}

void removeFromPipeline(GstElement* pipeline, const RecBranch& branch) {
    for (GstElement* e : branch.chain()) gst_bin_remove(GST_BIN(pipeline), e);
}

// Stops every element of the branch, downstream first as a bin does (an
// element waiting on the one after it is let go before its own streaming
// thread is joined), and takes them out of the pipeline. Each is locked in
// its state first: a pipeline still taking in the branch's new sink changes
// its state on a thread of its own and would otherwise set the elements
// going again between their stop and their removal, and they would be freed
// while running.
void takeDown(GstElement* pipeline, const RecBranch& branch) {
    const auto chain = branch.chain();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        gst_element_set_locked_state(*it, TRUE);
        gst_element_set_state(*it, GST_STATE_NULL);
    }
    if (pipeline) removeFromPipeline(pipeline, branch);
}

// Where a recording goes: the folder that holds the file (the part of the
// path before its last slash) and the start of the file's name in it, empty
// unless the path ends in a backslash, which is a character of the name.
struct Place {
    QString folder;
    QString namePrefix;
};

Place placeOf(const QString& dir) {
    const qsizetype slash = dir.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return {QStringLiteral("."), dir};
    return {slash == 0 ? QStringLiteral("/") : dir.left(slash), dir.mid(slash + 1)};
}

// The folder that holds the recordings, held open: made with its missing
// parents, and only the station's user's own (no link, nobody else's),
// private as the station's other folders are. -1 with the reason.
int openFolder(const Place& place, QString& reason) {
    QDir().mkpath(QFileInfo(place.folder).absolutePath());
    return openPrivateFolder(place.folder, &reason);
}

// Creates the file of a recording started now in the open folder, readable
// by its owner alone. It is never opened through a link or over an existing
// file: a name that is taken (by a recording of the same second, by
// anything planted there) gets a number instead. The descriptor, or -1 with
// the reason; name is the name in the folder tried last, path the same
// after dir.
int createRecording(int folder, const QString& dir, const Place& place, QString& name, QString& path,
                    QString& error) {
    const QString stem =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    QString file = stem + QStringLiteral(".mp4");
    for (int n = 2; n < 1000; ++n) {
        name = place.namePrefix + file;
        path = dir + file;
        const int fd = ::openat(folder, QFile::encodeName(name).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
        file = stem + QStringLiteral("_%1.mp4").arg(n);
    }
    error = QStringLiteral("no free name");
    return -1;
}

// A descriptor closed when the scope ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void VideoWidget::toggleRecording(const QString& folder) {
    if (recStopping) return;
    if (recBranch) {
        emit recordingChanged(false);
        recStop();
    } else if (recPrepare(folder)) {
        emit recordingChanged(true);
    }
}

bool VideoWidget::recPrepare(const QString& folder) {
    if (!pipeline) return false;

    QString dir = folder;
    if (!dir.endsWith(QLatin1Char('/')) && !dir.endsWith(QLatin1Char('\\')))
        dir += QLatin1Char('/');
    // A folder that is not the station's own (another user's, or a link
    // another user left at its name) is not recorded into: the video would
    // be theirs to read or replace.
    const Place place = placeOf(dir);
    QString refusal;
    const Descriptor records{openFolder(place, refusal)};
    if (records.fd < 0) {
        qCCritical(lcVideo()).noquote() << "запись видео не ведётся:" << place.folder << "-" << refusal;
        return false;
    }

    auto branch = std::make_unique<RecBranch>();
    branch->guard = gst_element_factory_make("errorignore", "record_guard");
    branch->queue = gst_element_factory_make("queue", "record_queue");
    branch->decode = gst_element_factory_make("avdec_h264", "record_decode");
    branch->convert = gst_element_factory_make("videoconvert", "record_convert");
    branch->rawQueue = gst_element_factory_make("queue", "record_raw_queue");
    branch->enc = gst_element_factory_make("x264enc", "record_enc");
    branch->parse = gst_element_factory_make("h264parse", "record_parse");
    branch->mux = gst_element_factory_make("mp4mux", "record_mux");
    branch->sink = gst_element_factory_make("filesink", "record_sink");
    branch->text = gst_element_factory_make("textoverlay", "record_text");
    const auto elements = branch->chain();
    if (std::find(elements.begin(), elements.end(), nullptr) != elements.end()) {
        qCCritical(lcVideo()) << "Failed to create recording elements";
        for (GstElement* e : elements) {
            if (e) gst_object_unref(gst_object_ref_sink(e));
        }
        return false;
    }

    QString name;
    QString path;
    QString error;
    branch->fd = createRecording(records.fd, dir, place, name, path, error);
    if (branch->fd < 0) {
        qCCritical(lcVideo()).noquote() << "Failed to create recording file" << path + QStringLiteral(":")
                                        << error;
        for (GstElement* e : elements) gst_object_unref(gst_object_ref_sink(e));
        return false;
    }
    // A branch that fails from here on leaves no empty file behind.
    struct Unlink {
        int folder;
        QString name;
        bool keep = false;
        ~Unlink() {
            if (!keep) ::unlinkat(folder, QFile::encodeName(name).constData(), 0);
        }
    } unlinkUnlessKept{records.fd, name};

    g_object_set(branch->guard, "ignore-error", TRUE, "ignore-notnegotiated", TRUE, nullptr);
    g_object_set(branch->queue, "max-size-buffers", guint(600), "max-size-time",
                 guint64(2000000000), nullptr);
    // Both queues drop rather than block: a branch that falls behind must
    // never hold up the tee, which also feeds the display.
    gst_util_set_object_arg(G_OBJECT(branch->queue), "leaky", "downstream");
    gst_util_set_object_arg(G_OBJECT(branch->rawQueue), "leaky", "upstream");
    g_object_set(branch->text, "text", "PING: ---", "valignment", 1, "halignment", 0, "xpad", 10,
                 "ypad", 10, "font-desc", "Sans, 10", "color", guint(0xFFFFFFFF),
                 "outline-color", guint(0xFF000000), nullptr);
    // GStreamer's text overlay has a fixed outline; the width is set only
    // where the element offers it.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(branch->text), "outline-width"))
        g_object_set(branch->text, "outline-width", 2, nullptr);
    gst_util_set_object_arg(G_OBJECT(branch->enc), "speed-preset", "veryfast");
    g_object_set(branch->enc, "tune", guint(4), "bitrate", guint(2000), "key-int-max", guint(30),
                 nullptr);
    g_object_set(branch->mux, "faststart", TRUE, "fragment-duration", guint(1000), nullptr);
    // The sink opens the file the branch created through its descriptor's
    // own entry, which names that open file and never a path in the folder:
    // nothing planted there since can redirect it. The sink keeps the file
    // and closes it on its own thread, as it opens and writes it.
    const QByteArray opened = "/proc/self/fd/" + QByteArray::number(branch->fd);
    g_object_set(branch->sink, "location", opened.constData(), nullptr);

    GstBin* bin = GST_BIN(pipeline);
    for (GstElement* e : elements) gst_bin_add(bin, e);
    bool linked = true;
    for (std::size_t i = 0; linked && i + 1 < elements.size(); ++i)
        linked = gst_element_link(elements[i], elements[i + 1]);
    if (!linked) {
        removeFromPipeline(pipeline, *branch);
        return false;
    }

    GstElement* tee = gst_bin_get_by_name(bin, "stream_tee");
    if (!tee) {
        qCCritical(lcVideo()) << "tee element not found";
        removeFromPipeline(pipeline, *branch);
        return false;
    }

    GstPad* parsed = gst_element_get_static_pad(branch->parse, "src");
    gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, &onFirstParsed, nullptr, nullptr);
    if (GstPad* muxInput = gst_pad_get_peer(parsed)) {
        gst_pad_add_probe(muxInput, GST_PAD_PROBE_TYPE_BUFFER, &onMuxInput, newForwardClock(),
                          &freeForwardClock);
        gst_object_unref(muxInput);
    }
    gst_object_unref(parsed);
    GstPad* sinkPad = gst_element_get_static_pad(branch->sink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &onSinkEvent, branch.get(),
                      nullptr);
    gst_object_unref(sinkPad);
    // The branch runs before the tee feeds it, so that its first pad is
    // never found inactive while the display's data goes through the tee.
    for (GstElement* e : elements) gst_element_sync_state_with_parent(e);
    // The sink has opened the file (when it starts, on this thread).
    ::close(branch->fd);
    branch->fd = -1;

    GstPad* teePad = gst_element_request_pad_simple(tee, "src_%u");
    if (teePad)
        gst_pad_add_probe(teePad, GST_PAD_PROBE_TYPE_BUFFER, &onBranchInput, newForwardClock(),
                          &freeForwardClock);
    GstPad* queuePad = gst_element_get_static_pad(branch->guard, "sink");
    GstPadLinkReturn link = GST_PAD_LINK_REFUSED;
    if (teePad && queuePad) link = gst_pad_link(teePad, queuePad);
    if (queuePad) gst_object_unref(queuePad);
    if (!teePad || !queuePad || link != GST_PAD_LINK_OK) {
        if (teePad && queuePad)
            qCCritical(lcVideo()) << "Failed to link recording branch to tee:" << int(link);
        if (teePad) {
            gst_element_release_request_pad(tee, teePad);
            gst_object_unref(teePad);
        }
        gst_object_unref(tee);
        takeDown(pipeline, *branch);
        return false;
    }
    gst_object_unref(tee);

    branch->teePad = teePad;
    unlinkUnlessKept.keep = true;
    recBranch = branch.release();
    qCInfo(lcVideo()).noquote() << "Recording prepared:" << path;
    return true;
}

void VideoWidget::recStop() {
    if (recStopping || !recBranch || !pipeline) return;
    RecBranch* branch = recBranch;
    sendRecordingEnd(*branch);

    recStopping = true;
    recEosSeen = false;
    QPointer<VideoWidget> self(this);
    QElapsedTimer waited;
    waited.start();
    bool complete = false;
    while (waited.elapsed() < kStopWaitMs && !recEosSeen) {
        if (branch->eosAtSink.tryAcquire(1, kStopStepMs)) {
            complete = true;
            break;
        }
        // Paints, timers, frames and bus messages go on meanwhile; the bus
        // stays with the bus thread, so no message is taken from it here.
        QCoreApplication::processEvents(QEventLoop::AllEvents, kStopStepMs);
        // The widget may have been destroyed by what ran; its destructor
        // took the branch down.
        if (!self) return;
    }
    if (!complete && !recEosSeen)
        qCWarning(lcVideo()) << "Recording EOS timeout, file may be incomplete";
    recStopping = false;
    detachRecording();
}

void VideoWidget::sendRecordingEnd(RecBranch& branch) {
    GstElement* tee = gst_bin_get_by_name(GST_BIN(pipeline), "stream_tee");
    GstPad* queuePad = gst_element_get_static_pad(branch.guard, "sink");
    if (tee && branch.teePad && queuePad) gst_pad_unlink(branch.teePad, queuePad);
    if (tee) gst_object_unref(tee);
    if (queuePad) {
        // Travels down the branch; the muxer finishes the file on it.
        gst_pad_send_event(queuePad, gst_event_new_eos());
        gst_object_unref(queuePad);
    }
}

void VideoWidget::stopAtExit() {
    if (recBranch && pipeline) {
        // Sent already when the process ends inside a stop's wait.
        if (!recStopping) sendRecordingEnd(*recBranch);
        // The branch's streaming threads carry the end into the file; no
        // event of this thread is needed for it.
        if (!recBranch->eosAtSink.tryAcquire(1, kStopWaitMs))
            qCWarning(lcVideo()) << "Recording EOS timeout, file may be incomplete";
        recStopping = false;
    }
    detachRecording();
    teardown();
}

void VideoWidget::detachRecording() {
    if (!recBranch) return;
    RecBranch* branch = recBranch;
    if (pipeline) {
        GstElement* tee = gst_bin_get_by_name(GST_BIN(pipeline), "stream_tee");
        if (tee) {
            gst_element_release_request_pad(tee, branch->teePad);
            gst_object_unref(tee);
        }
    }
    if (branch->teePad) gst_object_unref(branch->teePad);
    takeDown(pipeline, *branch);
    delete branch;
    recBranch = nullptr;
    qCInfo(lcVideo()) << "Recording stopped";
}

void VideoWidget::recStart() { qCInfo(lcVideo()) << "Recording started"; }

void VideoWidget::setPingText(const QString& text) {
    if (!recBranch) return;
    g_object_set(recBranch->text, "text", text.toUtf8().constData(), nullptr);
}
