// GStreamer's entry points into VideoWidget, shared by the widget's files:
// the application sink's new-sample callback on the streaming thread and
// the bus watch on the bus thread. Neither touches the widget's GUI state;
// both hand their news to the GUI thread as queued calls.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QtGlobal>

class VideoWidget;

struct VideoCallbacks {
    static GstFlowReturn onNewFrame(GstAppSink* sink, gpointer user);
    static gboolean busWatchFunc(GstBus* bus, GstMessage* message, gpointer user);
};

// Milliseconds on the monotonic clock, for ages that must not follow
// changes of the wall clock.
qint64 videoMonotonicMs();
