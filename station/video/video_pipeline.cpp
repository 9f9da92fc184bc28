// VideoWidget as a whole: construction and destruction, the receive
// pipeline, start and stop, the bus thread and the bus messages.
#include <gst/gst.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>

#include <chrono>
#include <memory>

#include "overlay/protocol/thread_order.h"
#include "station/base/log_categories.h"
#include "station/base/queued_call.h"
#include "station/video/video_callbacks.h"
#include "station/video/video_widget.h"

namespace {

// The UDP source reads the socket the widget holds
// (video_receive_socket.cpp), never one of its own: its own would share the
// port with anyone, and only while a session runs.
// The jitter buffer's misorder bound is a time that it turns into packets by
// its estimate of the packet rate, which the fragments of one picture (one
// RTP time stamp) drive far up: at its default of 2 s the bound passed the
// half of the sequence space, every packet after a board's encoder restarted
// its numbering further back counted as late, and the picture froze until
// the new numbering caught up with the old one. With 50 ms the buffer resets
// on such a jump after a few packets in a row.
QString launchDescription() {
    return QStringLiteral(
        "udpsrc name=video_src caps=\"application/x-rtp, media=video, encoding-name=H264\""
        " ! rtpjitterbuffer latency=150 do-lost=true max-misorder-time=50"
        " ! rtph264depay"
        " ! h264parse config-interval=-1"
        " ! tee name=stream_tee stream_tee."
        " ! queue"
        " ! avdec_h264"
        " ! videoconvert"
        " ! video/x-raw,format=BGRA"
        " ! appsink name=video_sink sync=false");
}

constexpr int kDiagTickMs = 20;

// The text of a parsed error or warning ("unknown" without one); frees both.
QString takeMessage(GError* error, gchar* debug = nullptr) {
    const QString text = QString::fromUtf8(error && error->message ? error->message : "unknown");
    if (error) g_error_free(error);
    g_free(debug);
    return text;
}

}  // namespace

qint64 videoMonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

VideoWidget::VideoWidget(int port, QWidget* parent) : QWidget(parent), port(port) {
    clockMs = &videoMonotonicMs;
    buildOverlayLayout();
    setAttribute(Qt::WA_OpaquePaintEvent);

    noLinkLabel = new QLabel(this);
    noLinkLabel->setAlignment(Qt::AlignCenter);
    noLinkLabel->setStyleSheet(QStringLiteral("font:bold 64px;color:rgba(255,255,255,0.1);"
                                              "background-color:rgba(0,0,0,150);"
                                              "padding:20px;border-radius:10px;"));
    noLinkLabel->setFixedSize(800, 250);
    noLinkText = QStringLiteral("НЕТ ВИДЕО");
    noLinkLabel->setText(noLinkText);
    noLinkLabel->hide();
    addCenterOverlay(noLinkLabel);

    connect(&noLinkTimer, &QTimer::timeout, this, &VideoWidget::noLinkWatchdog);
    connect(&diagTimer, &QTimer::timeout, this, &VideoWidget::onDiagTick);
    diagTimer.start(kDiagTickMs);
}

VideoWidget::~VideoWidget() {
    if (recStopping) {
        // Destroyed from inside a recording stop's wait: the branch goes at
        // once, and the threads are ended all the same.
        detachRecording();
        teardown();
    } else {
        stop();
    }
    if (heldSocket) {
        VideoCallbacks::closeVideoSocket(heldSocket);
        heldSocket = nullptr;
        // Nothing may be forwarded to a port the widget no longer holds.
        emit heldPortChanged(0);
    }
}

void VideoWidget::initPipeline() {
    showNoLink();
    if (pipeline) return;

    const QByteArray description = launchDescription().toUtf8();
    GError* error = nullptr;
    GstElement* built = gst_parse_launch(description.constData(), &error);
    if (!built || error) {
        qCCritical(lcVideo()).noquote() << "Pipeline error:" << takeMessage(error);
        // A pipeline the parser returned with an error would have no frame
        // callback and no bus watch; the next start builds a fresh one.
        if (built) gst_object_unref(built);
        return;
    }
    // Every session reads the held socket, aimed at its sender.
    GSocket* socket = heldSocket;
    const QString socketError = heldError.isEmpty() ? QStringLiteral("the video port is not held") : heldError;
    GstElement* source = gst_bin_get_by_name(GST_BIN(built), "video_src");
    if (!socket || !source) {
        qCCritical(lcVideo()).noquote() << "Pipeline error:" << (socket ? QStringLiteral("no source") : socketError);
        if (source) gst_object_unref(source);
        gst_object_unref(built);
        return;
    }
    // What waited there is an earlier session's (or nobody's).
    VideoCallbacks::drainSocket(socket);
    // The socket outlives the pipeline: the widget holds it.
    g_object_set(source, "socket", socket, "close-socket", FALSE, nullptr);
    GstPad* sourcePad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(sourcePad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &VideoCallbacks::onSourceData, this, nullptr);
    gst_object_unref(sourcePad);
    gst_object_unref(source);
    videoSocket = socket;
    pipeline = built;

    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "video_sink")) {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &VideoCallbacks::onNewFrame;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_object_unref(sink);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    startGlibLoop(bus);
    gst_object_unref(bus);
    qCInfo(lcVideo()) << "Pipeline initialized on port" << port;
}

void VideoWidget::start() {
    // Held from the first start on, whatever the session's sender; a port
    // that was refused is tried again by each start.
    holdVideoPort();
    if (!pipeline) initPipeline();
    if (!pipeline) return;
    // GStreamer hands the work to its streaming threads (GLib's pooled
    // threads, often older than this widget) and takes it back at the null
    // state under GLib's own locks: shown to ThreadSanitizer on the widget's
    // address, which the frame callback acquires.
    orvix::thread_order::release(this);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        qCCritical(lcVideo()) << "Failed to start pipeline";
        showNoLink();
    }
}

void VideoWidget::stop() {
    if (recStopping) return;
    if (recBranch) {
        emit recordingChanged(false);
        QPointer<VideoWidget> self(this);
        recStop();
        // The wait lets the GUI run; the widget may be gone after it.
        if (!self) return;
    }
    teardown();
    {
        QMutexLocker lock(&frameMutex);
        for (QImage& frame : frames) frame = QImage();
        paintingIndex = -1;
    }
    videoRect = QRect();
    update();
    showNoLink();
}

void VideoWidget::teardown() {
    stopGlibLoop();
    if (pipeline) {
        // The null state stops the streaming threads before the reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        orvix::thread_order::acquire(this);
        gst_object_unref(pipeline);
        pipeline = nullptr;
        // Its streaming and bus threads have ended; what they queued is old.
        pipelineGeneration.fetch_add(1);
    }
    videoSocket = nullptr;
}

void VideoWidget::startGlibLoop(GstBus* bus) {
    stopGlibLoop();
    busContext = g_main_context_new();
    busStop.store(false);

    GSource* source = gst_bus_create_watch(bus);
    g_source_set_callback(source, G_SOURCE_FUNC(&VideoCallbacks::busWatchFunc),
                          this, nullptr);
    g_source_attach(source, busContext);
    g_source_unref(source);

    GMainContext* context = busContext;
    busThread = std::thread([this, context] {
        while (!busStop.load()) g_main_context_iteration(context, TRUE);
    });
}

void VideoWidget::stopGlibLoop() {
    busStop.store(true);
    if (busContext) g_main_context_wakeup(busContext);
    if (busThread.joinable()) busThread.join();
    if (busContext) {
        // The watch attached to the context goes with it.
        g_main_context_unref(busContext);
        busContext = nullptr;
    }
}

gboolean VideoCallbacks::busWatchFunc(GstBus*, GstMessage* message, gpointer user) {
    auto* widget = static_cast<VideoWidget*>(user);
    const int generation = widget->pipelineGeneration.load();
    // The reference goes with the call, also when the call is dropped with
    // its widget.
    std::shared_ptr<GstMessage> held(gst_message_ref(message), &gst_message_unref);
    queuedCall(widget, [widget, held, generation] {
        if (generation == widget->pipelineGeneration.load()) widget->onBusMessage(held.get());
    });
    return TRUE;
}

void VideoWidget::onBusMessage(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        if (recStopping) {
            recEosSeen = true;
            return;
        }
        qCWarning(lcVideo()) << "End of stream";
        showNoLink();
        break;
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        QString source = QStringLiteral("unknown");
        if (GST_MESSAGE_SRC(message) && GST_IS_OBJECT(GST_MESSAGE_SRC(message))) {
            const gchar* name = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
            source = name ? QString::fromUtf8(name) : QString();
        }
        qCCritical(lcVideo()).noquote() << QStringLiteral("GStreamer error [%1]:").arg(source)
                                        << takeMessage(error, debug);
        showNoLink();
        break;
    }
    case GST_MESSAGE_WARNING: {
        GError* warning = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(message, &warning, &debug);
        qCWarning(lcVideo()).noquote() << "GStreamer warning:" << takeMessage(warning, debug);
        break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        if (!GST_IS_PIPELINE(GST_MESSAGE_SRC(message))) break;
        GstState oldState = GST_STATE_VOID_PENDING;
        GstState newState = GST_STATE_VOID_PENDING;
        GstState pending = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &oldState, &newState, &pending);
        // A playing pipeline whose source hears nothing is no video: only
        // decoded frames mark the stream active.
        qCDebug(lcVideo()) << "State:" << int(oldState) << "->" << int(newState);
        break;
    }
    default:
        break;
    }
}
