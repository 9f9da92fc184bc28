// The station's video surface: receives the active board's H.264 video as
// RTP on a local UDP port, decodes it in a GStreamer pipeline and paints the
// newest frame, with overlay widgets and detection boxes on top. It records
// the stream to MP4 on request and measures how smoothly frames reach the
// screen (render_diag.log in the program's folder). gst_init must have run
// before the first start.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <thread>

#include "station/board/detection.h"

class QHBoxLayout;
class QLabel;
class QPainter;
class QVBoxLayout;

typedef struct _GstElement GstElement;
typedef struct _GstBuffer GstBuffer;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GMainContext GMainContext;
typedef struct _GSocket GSocket;

struct RecBranch;

class VideoWidget : public QWidget {
    Q_OBJECT

public:
    // Holds the UDP port on every address from the first start (or
    // holdVideoPort) until it goes; nothing is built before that.
    explicit VideoWidget(int port, QWidget* parent = nullptr);
    // Ends a recording, the bus thread and the pipeline before anything
    // else goes, also while a recording stop is still waiting.
    ~VideoWidget() override;

    // Where the video may come from; none is taken before this is set, and
    // a null host takes none. Port 0 takes every port of the host. The held
    // socket (holdVideoPort) takes it alone from then on, so that the
    // kernel queues nothing of anybody else: the link's forward, a board
    // on this machine (both only from the loopback device) or a board on
    // the LAN. Datagrams of any other sender are dropped as well.
    void setVideoSender(const QHostAddress& host, quint16 senderPort);
    // The port the running pipeline listens on, 0 when none.
    quint16 listeningPort() const;
    // Binds every address at the port, without address reuse and to no
    // device, and holds the socket until the widget goes, so that no other
    // socket can take the port on any address, nor what the link forwards
    // to it or a board on the LAN sends.
    // Emits heldPortChanged once bound; a refused bind is logged and named
    // in the no-video label (with the port's holder), and the next call
    // (each start) binds again. True while held.
    bool holdVideoPort();
    // The port of the held socket, 0 when none is held.
    quint16 heldPort() const;

    // Builds the pipeline if none exists and sets it playing.
    void start();
    // Ends a recording (waiting for its file to be complete), the bus
    // thread and the pipeline, and clears the frames; the no-video label
    // shows a second later. Does nothing while a recording stop waits.
    void stop();
    // The process ends without the event loop running again: a running
    // recording is finished (its file complete, waited for up to 3 s without
    // running events or signalling), then the pipeline and its threads are
    // stopped. Nothing of the widget itself is touched.
    void stopAtExit();
    // Builds the pipeline from its launch description, on the held socket;
    // start calls it after holdVideoPort.
    void initPipeline();

    // The text of the no-video label.
    void setNoLinkText(const QString& text);
    // A copy of the newest complete frame, its own buffer that no later
    // frame touches; false when there is none.
    bool currentFrame(QImage& out);
    // Video is arriving: a frame was decoded within the last second.
    bool isStreamActive() const { return streamActive; }
    // A recording branch is attached.
    bool isRecording() const { return recBranch != nullptr; }

    // Overlays: each widget becomes a child of the video and keeps its
    // place when the video area changes size.
    // Top row, right-aligned, in the order added.
    void addTopOverlay(QWidget* w);
    // Bottom row, centred as a group, in the order added.
    void addBottomOverlay(QWidget* w);
    // Centred at its size hint; while one other than the no-video label is
    // visible, the label stays hidden.
    void addCenterOverlay(QWidget* w);
    // Stacked in the bottom-right corner, the last added lowest.
    void addCornerOverlay(QWidget* w);
    // Full size, raised above the others.
    void addMavHudOverlay(QWidget* w);
    // Full size, lowered below the others.
    void addLevelOverlay(QWidget* w);
    // Centred horizontally, 12 pixels below the top (plus the top inset).
    void addTopCenterOverlay(QWidget* w);
    // Moves the top row and the top-centre overlay down by n pixels.
    void setTopInset(int n);
    // Lays out the corner stack again (after an overlay changed size).
    void positionCornerOverlays();
    // Replaces the boxes drawn over the video and repaints.
    void setDetections(const QList<Detection>& list);

    // Starts a recording into the folder as <date>_<time>.mp4, or stops
    // the running one; nothing while a stop is waiting.
    void toggleRecording(const QString& folder);
    // Builds and attaches the recording branch; false when there is no
    // pipeline or the branch cannot be built (nothing stays attached).
    bool recPrepare(const QString& folder);
    // Ends the recording so that its file is complete (waiting up to 3 s
    // while the GUI goes on), then detaches the branch.
    void recStop();
    // Logs that a recording started; nothing else.
    void recStart();
    // The text burnt into a running recording; nothing when not recording.
    void setPingText(const QString& text);

signals:
    void recordingChanged(bool active);
    void streamActiveChanged(bool active);
    void fpsChanged(int fps);
    // The held socket's port (holdVideoPort), the only place on 127.0.0.1
    // the link may forward the video to; 0 when the widget goes.
    void heldPortChanged(quint16 port);

public slots:
    // The 20 ms diagnostics tick.
    void onDiagTick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend struct VideoCallbacks;
    // Lets the tests look inside.
    friend struct VideoWidgetProbe;

    // Pipeline and bus thread.
    void onBusMessage(GstMessage* message);
    void startGlibLoop(GstBus* bus);
    void stopGlibLoop();
    void teardown();
    // Frames.
    void presentFrame(GstBuffer* buffer, int width, int height, int stride);
    void onFrameNotified(int generation);
    // No-video label.
    void refreshNoLinkText();
    void showNoLink();
    void hideNoLink();
    void noLinkWatchdog();
    // Overlays and boxes.
    void buildOverlayLayout();
    void drawDetections(QPainter& painter, int ox, int oy, int sw, int sh);
    // Recording.
    void detachRecording();
    // Unlinks the branch from the tee and sends the end of stream down it.
    void sendRecordingEnd(RecBranch& branch);
    // Render diagnostics.
    void diagTickAt(qint64 now);
    void diagFlush(qint64 now);
    void notePresented();

    GstElement* pipeline = nullptr;
    RecBranch* recBranch = nullptr;
    int port = 0;
    bool streamActive = false;
    bool recStopping = false;
    bool recEosSeen = false;
    QLabel* noLinkLabel = nullptr;
    QTimer noLinkTimer;
    // When the stream was last marked inactive, in ms on clockMs; -1 while
    // it is active. The label shows once the no-video limit has passed.
    qint64 noLinkSinceMs = -1;
    // Runs of the watchdog so far, which a test can wait on.
    int noLinkTicks = 0;
    GMainContext* busContext = nullptr;
    std::thread busThread;
    std::atomic<bool> busStop{false};
    QImage frames[3];
    int frontIndex = 0;
    int paintingIndex = -1;
    QRect videoRect;
    QMutex frameMutex;
    QList<Detection> detections;
    QMutex detectionsMutex;
    QTimer diagTimer;
    int fpsFrames = 0;
    qint64 fpsWindowStartMs = 0;
    qint64 lastTickMs = 0;
    qint64 lastFlushMs = 0;
    qint64 lastFrameMs = 0;
    qint64 lastPresentMs = 0;
    qint64 gapTotalMs = 0;
    qint64 gapMaxMs = 0;
    int statFrames = 0;
    qint64 paintTotalMs = 0;
    qint64 paintMaxMs = 0;
    int paintCount = 0;
    qint64 presentLagMaxMs = 0;
    qint64 guiStallMaxMs = 0;
    QVBoxLayout* rootLayout = nullptr;
    int topInset = 0;
    QHBoxLayout* topRow = nullptr;
    QHBoxLayout* bottomRow = nullptr;
    QList<QPointer<QWidget>> centerOverlays;
    QList<QPointer<QWidget>> cornerOverlays;
    // Guarded as well: an overlay deleted elsewhere drops out instead of
    // being moved after it is gone.
    QPointer<QWidget> hudOverlay;
    QPointer<QWidget> levelOverlay;
    QPointer<QWidget> topCenterOverlay;

    // Frame notifications carry the pipeline they came from, so that one
    // still queued when its pipeline was stopped marks nothing active.
    std::atomic<int> pipelineGeneration{0};
    // The socket the running pipeline reads (heldSocket); null when no
    // pipeline.
    GSocket* videoSocket = nullptr;
    // Every address at the port, held from the first holdVideoPort until
    // the widget goes; null while not bound.
    GSocket* heldSocket = nullptr;
    // Why the held socket could not be bound (for the log), and the line
    // the no-video label adds for the operator; empty while held.
    QString heldError;
    QString heldRefusal;
    // The label's text as set, without that line.
    QString noLinkText;
    // The accepted sender, read by the source's probe on the streaming
    // thread: IPv4 address << 16 | port, with kSenderSet; 0 when none.
    std::atomic<quint64> acceptedSender{0};
    // When the streaming thread last handed over a decoded frame (monotonic
    // ms, 0 none): the watchdog's measure of whether video arrives, since a
    // playing pipeline on a silent port is no video.
    std::atomic<qint64> lastDecodedMs{0};
    // The watchdog's monotonic clock in ms, also read on the streaming
    // thread; a test puts in one it drives before the first start.
    qint64 (*clockMs)() = nullptr;
    // Frames dropped because their buffer was shorter than their rows, in
    // the statistics window and in all (guarded by frameMutex).
    int shortBuffers = 0;
    qint64 shortBuffersTotal = 0;
};
