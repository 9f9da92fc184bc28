// GStreamer's entry points into VideoWidget, shared by the widget's files:
// the application sink's new-sample callback on the streaming thread and
// the bus watch on the bus thread. Neither touches the widget's GUI state;
// both hand their news to the GUI thread as queued calls.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QString>
#include <QtGlobal>

typedef struct _GSocket GSocket;

class VideoWidget;

struct VideoCallbacks {
    static GstFlowReturn onNewFrame(GstAppSink* sink, gpointer user);
    static gboolean busWatchFunc(GstBus* bus, GstMessage* message, gpointer user);
    // The held socket on every address at the port, taking only the
    // accepted sender's datagrams (see video_receive_socket.cpp); null with
    // a reason and errno.
    static GSocket* openHeldSocket(quint64 accepted, int port, QString& error, int& code);
    // Takes what waits on the socket, before a pipeline reads it.
    static void drainSocket(GSocket* socket);
    // Closes and releases a socket; nothing for null.
    static void closeVideoSocket(GSocket* socket);
    // On the source's streaming thread: drops what the accepted sender did
    // not send.
    static GstPadProbeReturn onSourceData(GstPad* pad, GstPadProbeInfo* info, gpointer user);
};

// Milliseconds on the monotonic clock, for ages that must not follow
// changes of the wall clock.
qint64 videoMonotonicMs();
