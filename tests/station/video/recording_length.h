// How long a recording's file lasts against the pictures in it, for the
// tests that record (the video widget's and the whole program's): what
// GStreamer's discoverer reads back from the file, and every picture
// decoded from it.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <string>

namespace recording {

struct Discovered {
    bool ok = false;
    std::string container;
    std::string video;
    int width = 0, height = 0;
    double seconds = 0;
};

// What the discoverer reads from the file; ok false when it cannot.
Discovered discover(const QString& path);

// A recording decoded: its last picture, its number of pictures and the
// time from the first to the last.
struct Decoded {
    QImage last;
    int pictures = 0;
    double seconds = 0;
    // The first picture's time in the file.
    double firstSeconds = -1;
    // Pictures whose time in the file is not after the one before.
    int notLater = 0;
};

Decoded decodeAll(const QString& path);

// One picture of the widget tests' board video (30 a second).
constexpr double kFrameSeconds = 1.0 / 30;

// The file lasts as long as its pictures: from the first to the last, and
// the last one's own time (frameSeconds, one picture of the stream).
void expectTheFileLastsAsItsPictures(const Discovered& d, const Decoded& decoded,
                                     double frameSeconds = kFrameSeconds);

// A recording's file begins at its first picture, holds more than
// minPictures and lasts as long as its pictures.
void expectItLastsAsItsPictures(const QString& path, int minPictures = 30, double frameSeconds = kFrameSeconds);

}  // namespace recording
