// Whether a recording can be played: its MP4 demuxed and its H.264 decoded
// to the end in a GStreamer pipeline of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvix::test {

struct RecordingCheck {
    bool readable = false;     // the pipeline reached its end without an error
    std::uint64_t frames = 0;  // pictures decoded
    std::string error;         // why it is not readable
};

// Decodes the file to its end (as fast as it goes), giving up after the
// timeout. Safe on any thread; gst_init must have run.
RecordingCheck decodeToEnd(const std::string& path, std::chrono::seconds timeout);

}  // namespace orvix::test
