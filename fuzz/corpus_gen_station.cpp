// The seeds of the ground station's targets, from the writers of both
// ends: the station's own (ping requests, RC packets, Qt's JSON writer for
// the documents it reads) and the test peers' stand-ins for the board and
// the vehicle (MAVLink frames of a simulated vehicle, the board's replies,
// its RTP video), and zips written with libarchive as a release is.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/corpus_files.h"
#include "fuzz/scratch_dir.h"
#include "overlay/protocol/bytes.h"
#include "station/input/control_messages.h"
#include "station/ui/settings_messages.h"
#include "tests/peers/board/h264_rtp_sequence.h"
#include "tests/peers/board_replies/board_replies.h"
#include "tests/peers/mavlink_source/mavlink_frames.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/station/app/installer/zip_writer.h"

namespace orvix::fuzz {
namespace {

// Builds seed inputs for the station's fuzz targets and hands each to putSeed under a target name
// and a seed name. writeStationSeeds runs one writer per group of targets. Each writer makes raw
// messages, documents or archives, then wraps them with small step or prefix helpers in the byte
// layout its target reads: a mode byte, a step code, a length. These layouts are a contract with
// the targets, so a change on one side has to be made on the other, or the seeds turn into noise.
// Beside well-formed input, the writers add truncated, out-of-range and oddly ordered variants.
Bytes bytesOf(const QByteArray& q) { return Bytes(q.begin(), q.end()); }
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins the parts with no separator or count between them. Where a reader must find the borders
// again, the parts have to carry their own lengths, as the step helpers below arrange.
Bytes joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A run of datagrams, each behind its 16-bit length.
Bytes lengthPrefixed(const std::vector<Bytes>& datagrams) {
    Bytes out;
    for (const Bytes& d : datagrams) {
        // The prefix holds 16 bits, so a datagram must stay under 65536 bytes for its length to
        // match what follows. An empty datagram is still written, as a bare zero length.
        putU16(out, static_cast<std::uint16_t>(d.size()));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// Returns one frame per message type, in an order callers rely on: writeMavlink names the frames
// by position, and index 0 is used as the heartbeat, 2 as the GPS frame and 5 as the attitude.
std::vector<Bytes> vehicleFrames(mavsim::Protocol protocol) {
    mavsim::SimOptions options;
    options.protocol = protocol;
    mavsim::SimVehicle vehicle(options);
    std::vector<Bytes> frames = vehicle.allFrames(42000);
    // The battery status is built by hand and appended last, which puts it under the last entry of
    // the name table in writeMavlink. Only three cell voltages are set; the others keep the
    // struct's defaults.
    mavsim::BatteryStatus battery;
    battery.voltages[0] = battery.voltages[1] = battery.voltages[2] = 4100;
    battery.batteryRemaining = 76;
    frames.push_back(mavsim::frame(protocol, {}, battery));
    return frames;
}

void writeMavlink() {
    // Indexed by the position of a frame in vehicleFrames. A frame type added there needs a name
    // at the same place here, otherwise names[i] reads past the table.
    const char* names[] = {"heartbeat", "sys_status", "gps_raw_int", "global_position_int",
                           "vfr_hud",   "attitude",   "battery_status"};
    for (const auto& [protocol, suffix] : {std::pair{mavsim::Protocol::V1, "_v1"}, {mavsim::Protocol::V2, "_v2"}}) {
        const std::vector<Bytes> frames = vehicleFrames(protocol);
        for (std::size_t i = 0; i < frames.size(); ++i)
            putSeed("mavlink", std::string(names[i]) + suffix, lengthPrefixed({frames[i]}));
        putSeed("mavlink", std::string("all") + suffix, lengthPrefixed(frames));
    }
    // A session as the vehicle streams it: 3 s of frames at their rates.
    mavsim::SimVehicle vehicle;
    // Time moves in 50 ms ticks from 0 to 3000 inclusive, so the vehicle is asked 61 times. A tick
    // may give several frames or none, and each frame becomes a datagram of its own.
    std::vector<Bytes> session;
    for (std::uint64_t t = 0; t <= 3000; t += 50)
        for (Bytes& f : vehicle.framesDue(t)) session.push_back(std::move(f));
    // Keeps the first 64 frames at most, so the session may end before the 3 s do. Taking the
    // minimum also stops resize from padding a shorter session with empty datagrams.
    session.resize(std::min<std::size_t>(session.size(), 64));
    putSeed("mavlink", "session_v2", lengthPrefixed(session));

    const std::vector<Bytes> v2 = vehicleFrames(mavsim::Protocol::V2);
    const Bytes& attitude = v2[5];
    // The two halves meet at the same offset, so together they hold each byte of the frame once;
    // with an odd size the second half is one byte longer. Neither datagram is a complete frame.
    const Bytes firstHalf(attitude.begin(), attitude.begin() + attitude.size() / 2);
    const Bytes secondHalf(attitude.begin() + attitude.size() / 2, attitude.end());
    putSeed("mavlink", "split_frame", lengthPrefixed({firstHalf, secondHalf}));
    // The opposite of the split: two whole frames behind a single length, so a reader has to go on
    // after the first frame to find the second.
    putSeed("mavlink", "two_frames_in_one", lengthPrefixed({joined({v2[0], v2[5]})}));
    // A frame whose declared payload runs past the datagram.
    Bytes cut = v2[2];
    // Only the tail is removed, so MAVLink's own length byte keeps its old value. lengthPrefixed
    // measures the shortened frame, which keeps the outer layout valid and leaves the mismatch
    // inside the frame.
    cut.resize(cut.size() - 4);
    putSeed("mavlink", "payload_cut", lengthPrefixed({cut}));
    // Extremes of the float fields.
    mavsim::Attitude wild;
    // NaN fails every ordered comparison, so a range check written as two comparisons behaves
    // differently for it than for infinity or for the large finite yaw. The seed therefore holds
    // all three.
    wild.roll = std::numeric_limits<float>::quiet_NaN();
    wild.pitch = std::numeric_limits<float>::infinity();
    wild.yaw = -1e30f;
    mavsim::VfrHud fast;
    fast.groundspeed = std::numeric_limits<float>::max();
    // The largest value of a signed 16-bit field, far beyond any heading in degrees. This frame
    // goes out as V1 behind a V2 one, so a single seed also mixes both protocol versions.
    fast.heading = 32767;
    putSeed("mavlink", "wild_floats",
            lengthPrefixed({mavsim::frame(mavsim::Protocol::V2, {}, wild),
                            mavsim::frame(mavsim::Protocol::V1, {}, fast)}));
}

// Makes the reply the way a real exchange does: the station's own writer encodes the request, and
// the simulated board answers those bytes. The time and sequence number reach the reply only
// through the request.
Bytes pingReplyOf(qint64 ms, quint32 seq, float cpu, float temperature) {
    return boardsim::pingReply(bytesOf(pingRequest(ms, seq)), boardsim::BoardHealth{cpu, temperature});
}

const std::vector<boardsim::Box>& someBoxes() {
    // Static, so that the returned reference stays valid after the call and writeControlMessages
    // and writeBoardReplies work from the same boxes.
    static const std::vector<boardsim::Box> boxes = {
        {0.1, 0.2, 0.3, 0.4, 0.9, 2}, {0.5, 0.5, 0.25, 0.125, 0.35, 8}, {0, 0, 1, 1, 0.61, 9}, {0.7, 0.1, 0.1, 0.2, 1, -1}};
    return boxes;
}

// Mode bytes as control_messages_fuzz.cpp reads them.
void writeControlMessages() {
    // The mode byte comes first and the message fills the rest of the seed. No length is written,
    // so the end of the seed is the end of the message.
    const auto put = [](const char* name, std::uint8_t mode, const Bytes& rest) {
        Bytes b{mode};
        b.insert(b.end(), rest.begin(), rest.end());
        putSeed("control_messages", name, b);
    };
    const Bytes boxes = boardsim::detectionsReply(someBoxes());
    // Skips the four bytes in front of the document, so this seed holds bare JSON like the
    // handwritten mode 0 texts below. The mode 1 and 2 seeds keep their messages whole.
    put("detr_boxes", 0, Bytes(boxes.begin() + 4, boxes.end()));
    put("detr_empty", 0, bytesOf(std::string("[]")));
    put("detr_object", 0, bytesOf(std::string(R"({"x":0.5})")));
    // Mixes elements that are not objects with one whose numbers strain conversions: 1e39 fits a
    // double but exceeds the largest float, about 3.4e38, and 2.5 is not a whole number.
    put("detr_odd_elements", 0, bytesOf(std::string(R"([1,"a",null,{"c":2.5,"conf":1e39,"x":-1e308}])")));
    put("dets_on", 1, boardsim::detectionStateReply('1'));
    // Only the four letters, with no state character behind them, unlike the full reply above.
    put("dets_bare", 1, bytesOf(std::string("DETS")));
    put("ping_reply", 2, pingReplyOf(1767000000123, 7, 37.5f, 51.25f));
    put("ping_reply_extremes", 2,
        pingReplyOf(-1, 0xFFFFFFFF, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()));
    // Finite floats, but 3e9 lies above the 32-bit signed maximum of 2147483647 and -3e9 below the
    // minimum, so a conversion to int has to be guarded separately from the NaN and infinity case.
    put("ping_reply_huge", 2, pingReplyOf(0, 1, 3e9f, -3e9f));
    put("ping_request_only", 2, bytesOf(pingRequest(1767000000123, 8)));
    JoystickChannels channels = unsetChannels();
    // Spreads the channels evenly over the whole 16-bit range. With 16 channels the first is
    // -32768 and the last is -32768 + 4369 * 15 = 32767, so both limits are reached without
    // overflow.
    for (std::size_t i = 0; i < channels.size(); ++i) channels[i] = static_cast<qint16>(-32768 + 4369 * int(i));
    Bytes rc;
    for (qint16 v : channels) {
        // Low byte first, written by shifts so that the order does not depend on the host. For
        // -32768 the bytes are 0x00 and 0x80.
        rc.push_back(static_cast<std::uint8_t>(v & 0xFF));
        rc.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    // This is 2^31, one more than a 32-bit signed integer can hold. It follows the channels at
    // offset 32, which is 16 channels of two bytes; a different channel count would move that
    // offset.
    double big = 2147483648.0;
    rc.resize(32 + sizeof big);
    std::memcpy(rc.data() + 32, &big, sizeof big);
    put("rc_channels", 3, rc);
}

// Steps as board_replies_fuzz.cpp reads them.
Bytes replyStep(std::uint8_t flags, const Bytes& datagram) {
    // Layout of a step: one flag byte, a 16-bit length, then the datagram. The length lets several
    // steps stand behind each other in one seed.
    Bytes b{flags};
    putU16(b, static_cast<std::uint16_t>(datagram.size()));
    b.insert(b.end(), datagram.begin(), datagram.end());
    return b;
}

void writeBoardReplies() {
    // One bit for each reply handler a step installs, plus a separate stop bit. kStop stays out of
    // kAll, so a step has to ask for it explicitly.
    constexpr std::uint8_t kMav = 1 << 2, kDet = 1 << 3, kDets = 1 << 4, kPing = 1 << 5, kStop = 1 << 6;
    constexpr std::uint8_t kAll = kMav | kDet | kDets | kPing;
    // A heartbeat and an attitude frame back to back, carried by a single MAVLink reply.
    const Bytes frames = joined({vehicleFrames(mavsim::Protocol::V2)[0], vehicleFrames(mavsim::Protocol::V2)[5]});
    const Bytes ping = pingReplyOf(1767000000123, 7, 37.5f, 51.25f);
    // One run of steps over the same receiver: a whole reply of each kind, then a ping reply one
    // byte short, two steps with the low flag bits 1 and 2 set, and finally a MAVLink reply that
    // carries no frames.
    putSeed("board_replies", "session",
            joined({replyStep(kAll, boardsim::mavlinkReply(frames)),
                    replyStep(kAll, boardsim::detectionsReply(someBoxes())),
                    replyStep(kAll, boardsim::detectionStateReply('1')), replyStep(kAll, ping),
                    replyStep(kAll, Bytes(ping.begin(), ping.end() - 1)), replyStep(kAll | 1, ping),
                    replyStep(kAll | 2, boardsim::detectionStateReply('0')),
                    replyStep(kAll, boardsim::mavlinkReply({}))}));
    // 20-byte tagged replies with their own handler missing.
    Bytes detr20 = boardsim::detectionsReplyText("[{\"x\":0.1}]");
    // Padded with spaces because JSON allows trailing whitespace: the reply reaches 20 bytes and
    // its document still parses. The state reply below is padded with zero bytes instead.
    detr20.resize(20, ' ');
    Bytes dets20 = boardsim::detectionStateReply('1');
    dets20.resize(20, 0);
    // Sixteen bytes behind the tag, each 0xFE, the start marker of MAVLink 1, so a parser sees a
    // possible frame start at every position and never a complete frame.
    Bytes mavl20 = boardsim::mavlinkReply(Bytes(16, 0xFE));
    // The detections reply is sent twice, first with only the ping handler and then with its own
    // handler as well, so both outcomes are covered for identical bytes. The last step has no
    // handler at all.
    putSeed("board_replies", "handlers_missing",
            joined({replyStep(kPing, detr20), replyStep(kPing | kDet, detr20), replyStep(kPing, dets20),
                    replyStep(kPing, mavl20), replyStep(0, ping)}));
    putSeed("board_replies", "stop_in_handler",
            joined({replyStep(kAll | kStop, boardsim::detectionStateReply('1')), replyStep(kAll | kStop, ping),
                    replyStep(kAll, boardsim::detectionsReply({}))}));
}

// The settings document with the keys a board reports, written by Qt.
Bytes settingsReply(const QJsonValue& bitrate) {
    QJsonObject doc;
    doc.insert("version", "board 1.0");
    doc.insert("mode", "rover");
    doc.insert("protocol", "mavlink");
    doc.insert("rtp_width", 1280);
    doc.insert("rtp_height", 720);
    doc.insert("rtp_fps", 30);
    // The bitrate arrives as a QJsonValue rather than an int so that the ceilings seed can also
    // pass a string, a fraction or a huge number under this key.
    doc.insert("rtp_bitrate", bitrate);
    doc.insert("failsafe_enabled", true);
    // The leading 1 is the datagram's type byte, in the place where writeLinkStreams puts 2 before
    // video and 3 before MAVLink. QJsonObject keeps its keys sorted, so the order of the inserts
    // does not show in the text.
    return joined({Bytes{1}, bytesOf(std::string("SETS")), bytesOf(QJsonDocument(doc).toJson(QJsonDocument::Compact))});
}

// Steps as link_streams_fuzz.cpp reads them.
Bytes datagramStep(std::uint8_t board, const Bytes& datagram) {
    // Step code 0, then the board the datagram comes from, a 16-bit length and the bytes. The
    // other step codes used in this target, 1 to 6, have short fixed layouts without a length.
    Bytes b{0, board};
    putU16(b, static_cast<std::uint16_t>(datagram.size()));
    b.insert(b.end(), datagram.begin(), datagram.end());
    return b;
}
Bytes clockStep(std::int16_t ms) {
    Bytes b{1};
    // A negative step travels as two's complement: -3000 is stored as 62536 and has to be read
    // back as signed. One step can move the clock by at most 32767 ms forward.
    putU16(b, static_cast<std::uint16_t>(ms));
    return b;
}
Bytes burstStep(std::uint8_t board, std::uint8_t count, std::uint16_t seq, std::uint8_t step, std::uint8_t size,
                std::uint8_t spacing) {
    // Describes a run of packets in eight bytes instead of listing them: the target makes count
    // packets itself, starting at seq. A step of 1 gives consecutive sequence numbers, and 2
    // leaves out every other one.
    Bytes b{6, board, count};
    putU16(b, seq);
    b.insert(b.end(), {step, size, spacing});
    return b;
}

void writeLinkStreams() {
    const Bytes choose0 = {2, 0};
    const Bytes hear0 = {5, 0}, hear1 = {5, 1}, hear2 = {5, 2};
    const Bytes map1to1 = {4, 1, 1}, map2to2 = {4, 2, 2};
    const Bytes pollOn = {3, 1}, pollOff = {3, 0};
    const Bytes telemetry = joined({Bytes{3}, vehicleFrames(mavsim::Protocol::V2)[0]});
    orvix::test::H264RtpSequence video;
    // Selection, hearing and mapping steps stand ahead of the first datagram, so the traffic meets
    // a link that is already set up. Boards 0 and 1 then report different bitrates, 1800 and 100.
    std::vector<Bytes> steps = {choose0, hear0, hear1, hear2, map1to1, map2to2,
                                datagramStep(0, settingsReply(1800)), datagramStep(1, settingsReply(100)),
                                datagramStep(0, telemetry), datagramStep(1, telemetry)};
    for (int i = 0; i < 6; ++i) steps.push_back(datagramStep(0, joined({Bytes{2}, video.next()})));
    // The same sequence object supplies all the packets, so the skip shows up as a gap between the
    // sixth and seventh packet sent rather than as a fresh stream.
    video.skip(3);
    for (int i = 0; i < 4; ++i) steps.push_back(datagramStep(0, joined({Bytes{2}, video.next()})));
    steps.push_back(datagramStep(1, joined({Bytes{2}, video.next()})));
    // Malformed datagrams follow: here 0x80 starts an RTP version 2 header that ends after three
    // bytes, where the fixed header needs twelve. Later ones carry a bare type byte and a text too
    // short for a four-letter tag.
    steps.push_back(datagramStep(0, Bytes{2, 0x80, 0, 1}));
    steps.push_back(datagramStep(0, Bytes{4, 2, 0, 0, 0, 1}));
    steps.push_back(datagramStep(0, Bytes{9, 1, 2}));
    steps.push_back(datagramStep(0, Bytes{1}));
    steps.push_back(datagramStep(0, Bytes{1, 'x'}));
    // Moves the clock on by just over 15 s before board 1 is heard again; the later step of -3000
    // makes time run backwards.
    steps.push_back(clockStep(15001));
    steps.push_back(hear1);
    steps.push_back(datagramStep(1, joined({Bytes{1}, bytesOf(std::string("GETS"))})));
    steps.push_back(clockStep(-3000));
    steps.push_back(pollOff);
    putSeed("link_streams", "session", joined(steps));

    // Two lossy windows after the video has flowed 8 s bring a hint; clean
    // ones after 15 s raise it again.
    std::vector<Bytes> hint = {choose0, pollOn};
    std::uint16_t seq = 100;
    for (int window = 0; window < 8; ++window) {
        // Sixty-four packets with a step of 2 span 128 sequence numbers, so half of them are
        // missing. Advancing seq by 128 makes the next burst carry on the pattern: 100, 228, 356
        // and so on, with no extra jump between windows.
        hint.push_back(burstStep(0, 64, seq, 2, 200, 31));
        hint.push_back(pollOn);
        seq = static_cast<std::uint16_t>(seq + 128);
    }
    for (int window = 0; window < 10; ++window) {
        // Now the step is 1 and seq advances by 64, exactly the number of packets, so these
        // windows have no gaps inside or between them. They begin at 1124, where the eight lossy
        // ones left off.
        hint.push_back(burstStep(0, 64, seq, 1, 250, 31));
        hint.push_back(pollOn);
        seq = static_cast<std::uint16_t>(seq + 64);
    }
    putSeed("link_streams", "hint_down_and_up", joined(hint));

    std::vector<Bytes> ceilings;
    // Bitrates that are small, large, fractional, textual, negative, zero and far beyond any
    // integer type, all sent to the same board. The ordinary 700 comes last, so the seed also
    // shows whether a normal value still works after the odd ones.
    for (const QJsonValue& v : {QJsonValue(100), QJsonValue(60000), QJsonValue(2500.5), QJsonValue("2000"),
                                QJsonValue(-5), QJsonValue(0), QJsonValue(1e300), QJsonValue(700)})
        ceilings.push_back(datagramStep(2, settingsReply(v)));
    putSeed("link_streams", "ceilings", joined(ceilings));
}

void writeUpdateManifest() {
    const auto manifest = [](const char* name, const QJsonObject& doc) {
        // The leading 0 selects the manifest document; the version lists below start with 1
        // instead.
        putSeed("update_manifest", name, joined({Bytes{0}, bytesOf(QJsonDocument(doc).toJson())}));
    };
    manifest("offer", {{"version", "26.1207.0"}, {"url", "https://update.example/store/tarvex-26.1207.0.zip"}});
    manifest("older", {{"version", "26.1206.1"}, {"url", "https://update.example/a.zip"}, {"notes", "x"}});
    manifest("version_number", {{"version", 27}, {"url", "u"}});
    manifest("no_url", {{"version", "27"}});
    const auto versions = [](const char* name, const std::string& text) {
        putSeed("update_manifest", name, joined({Bytes{1}, bytesOf(text)}));
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero bytes, which a plain C string would end at. The
    // literals are split after \0 because an octal escape takes up to three digits: "\026" would
    // be one character instead of a zero followed by 26. The values 26.1206.1 and 26.1206.10 tell
    // a numeric comparison from a prefix match.
    versions("versions", "26.1206.1\0" "26.1206.10\0" "26.1207"s);
    // The last first component, 99999999999, does not fit 32 bits, and "1..2" has an empty
    // component in the middle.
    versions("versions_odd", "1-beta\0" "1..2\0" "99999999999.1"s);
}

// The board's replies to the settings dialog in the target's layout (one
// head byte, the payload's length, the payload behind the tag), with the
// documents in the form the board writes them: the options it offers and
// the settings keys the dialog reads and sends back.
void writeSettingsDocuments() {
    const auto reply = [](unsigned tag, const QByteArray& payload) {
        const auto n = static_cast<std::size_t>(payload.size());
        // The length is stored low byte first, so 300 becomes 0x2C 0x01. Two bytes hold at most
        // 65535, which the payload has to stay within.
        Bytes out{static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(n & 0xFF),
                  static_cast<std::uint8_t>(n >> 8)};
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    const auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    const auto resolution = [](int w, int h, QJsonArray fps) {
        return QJsonObject{{"width", w}, {"height", h}, {"fps_list", fps}};
    };
    const QJsonObject options{
        {"modes", QJsonArray{"tx", "fc"}},
        {"protocols", QJsonArray{"crsf", "sbus", "mavlink"}},
        {"serial_ports", QJsonArray{"/dev/ttyS0", "/dev/ttyUSB0"}},
        {"baud_rates", QJsonArray{115200, 420000, 921600}},
        {"packet_rates", QJsonArray{50, 150, 250, 500}},
        {"video_devices",
         QJsonArray{QJsonObject{{"name", "USB Camera"},
                                {"path", "/dev/video0"},
                                {"formats",
                                 QJsonArray{QJsonObject{{"format", "MJPG"},
                                                        {"description", "Motion-JPEG"},
                                                        {"resolutions",
                                                         QJsonArray{resolution(1280, 720, {30, 60}),
                                                                    resolution(640, 480, {30})}}},
                                            QJsonObject{{"format", "YUYV"},
                                                        {"resolutions", QJsonArray{resolution(640, 480, {15})}}}}}},
                    QJsonObject{{"name", "CSI"},
                                {"path", "/dev/video2"},
                                {"formats", QJsonArray{QJsonObject{{"format", "H264"},
                                                                   {"resolutions",
                                                                    QJsonArray{resolution(1920, 1080, {30})}}}}}}}}};
    // The choices here appear in the options above, down to 60 frames per second at 1280x720 on
    // /dev/video0. The format is the exception in spelling: image/jpeg here, MJPG in the options.
    const QJsonObject settings{{"version", "1.0.0"},
                               {"mode", "tx"},
                               {"protocol", "crsf"},
                               {"serial_port", "/dev/ttyS0"},
                               {"baud_rate", 420000},
                               {"packet_rate", 250},
                               {"video_device", "/dev/video0"},
                               {"video_format", "image/jpeg"},
                               {"rtp_width", 1280},
                               {"rtp_height", 720},
                               {"rtp_fps", 60},
                               {"rtp_bitrate", 2500},
                               {"failsafe_enabled", true},
                               {"failsafe_timeout", 5},
                               {"failsafe_joystick_enabled", false},
                               {"failsafe_joystick_timeout", 0},
                               {"wifi_ap_enabled", true}};
    // Tags by the target's numbering: OPTS SETS UPSP SETO SETX UPDR UPDX RBTO.
    const Bytes loaded = joined({Bytes{0}, reply(0, json(options)), reply(1, json(settings))});
    putSeed("settings_documents", "loaded", loaded);
    // The same two replies in reverse, so the settings arrive before the options they choose from.
    putSeed("settings_documents", "settings_first", joined({Bytes{0}, reply(1, json(settings)), reply(0, json(options))}));
    // Starts from a copy, where insert replaces the value of an existing key. The size and rate
    // stay at 1280x720 and 60, which /dev/video2 does not list: it offers only 1920x1080 at 30.
    QJsonObject sbus = settings;
    sbus.insert("protocol", "sbus");
    sbus.insert("video_device", "/dev/video2");
    sbus.insert("video_format", "H264");
    putSeed("settings_documents", "other_choices", joined({loaded, reply(1, json(sbus)), reply(0x11, json(settings))}));
    // Empty payloads stand beside error texts. Head 8 lies past the eight tags numbered 0 to 7;
    // its payload brings its own tag, followed by JSON that breaks off after a key.
    putSeed("settings_documents", "replies",
            joined({loaded, reply(3, {}), reply(4, "bitrate too high"), reply(5, {}), reply(6, "busy"), reply(7, {}),
                    reply(8, QByteArray(boardmsg::kSettings) + "{\"mode\":")}));
    // Starts with 1 where the other seeds of this target start with 0. The states then follow in
    // one seed, so progress goes from 0 to 2000000 of 4000000 bytes before the later phases, an
    // error and a return to idle.
    std::vector<Bytes> update{Bytes{1}};
    for (const QJsonObject& state :
         {QJsonObject{{"phase", "checking"}}, QJsonObject{{"phase", "downloading"}, {"received", 0}, {"total", 4000000}},
          QJsonObject{{"phase", "downloading"}, {"received", 2000000}, {"total", 4000000}},
          QJsonObject{{"phase", "verifying"}}, QJsonObject{{"phase", "installing"}},
          QJsonObject{{"phase", "restarting"}}, QJsonObject{{"phase", "error"}, {"error", "signature"}},
          QJsonObject{{"phase", "idle"}, {"current", "1.1.0"}}})
        update.push_back(reply(2, json(state)));
    putSeed("settings_documents", "update", joined(update));
}

// Board manifests as the update host serves them.
void writeBoardManifest() {
    const auto manifest = [](const char* name, const QJsonObject& doc) {
        // This target takes the document alone, with no mode byte in front, unlike
        // update_manifest.
        putSeed("board_manifest", name, bytesOf(QJsonDocument(doc).toJson()));
    };
    manifest("offer", {{"version", "1.1.0"}, {"url", "https://update.example/store/board-1.1.0.tar.gz"}});
    // Eight version components and a URL with a port and a query; the cases after it vary one
    // thing at a time, such as the scheme, letters in the version or an empty host.
    manifest("long_version", {{"version", "1.2.3.4.5.6.7.8"}, {"url", "https://update.example:8443/b?x=1"}});
    manifest("http", {{"version", "1.1.0"}, {"url", "http://update.example/b.tar.gz"}});
    manifest("letters", {{"version", "1.1.0-rc1"}, {"url", "https://update.example/b.tar.gz"}});
    manifest("no_host", {{"version", "2"}, {"url", "https:///b.tar.gz"}});
}

// Zips as a release is packed, and the entry scripts of the target.
void writeInstallerArchive() {
    using update_test::ZipEntry;
    // Shared by the zip and the tar seed. bin/libx climbs one folder yet stays inside the release,
    // and it points at lib/libx.so, which is itself a link. The readme's path has a leading "./"
    // and a doubled slash, so it needs normalizing.
    const std::vector<ZipEntry> release = {
        {"bin/", ZipEntry::Folder, "", 0755},
        {"bin/Tarvex.Velto", ZipEntry::File, "#!/bin/sh\n", 0755},
        {"lib/libx.so.1", ZipEntry::File, "library", 0644},
        {"lib/libx.so", ZipEntry::Link, "libx.so.1"},
        {"bin/libx", ZipEntry::Link, "../lib/libx.so"},
        {"./docs//readme.txt", ZipEntry::File, "привет", 0600},
    };
    const std::string zip = scratchDir() + "/seed.zip";
    const auto raw = [&](const char* name, const std::vector<ZipEntry>& entries) {
        // Every call overwrites the same scratch file, so its bytes are read back at once. If the
        // zip cannot be written, the seed is left out instead of being made from an older file.
        if (!update_test::writeZip(zip, entries)) return;
        putSeed("installer_archive", name, joined({Bytes{0}, fileBytes(zip)}));
    };
    raw("zip_release", release);
    // The link sits at the top of the archive, so its ".." leads out of the folder the archive is
    // unpacked into.
    raw("zip_link_up", {{"good.txt", ZipEntry::File, "good"}, {"l", ZipEntry::Link, "../kept/program"}});
    // 06755 is the setuid and setgid bits on top of 0755.
    raw("zip_setuid", {{"run", ZipEntry::File, "x", 06755}});

    // The same release as a tar, which the installer does not take.
    {
        struct archive* a = archive_write_new();
        archive_write_set_format_pax_restricted(a);
        const std::string tar = scratchDir() + "/seed.tar";
        archive_write_open_filename(a, tar.c_str());
        for (const ZipEntry& e : release) {
            struct archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, e.name.c_str());
            archive_entry_set_perm(entry, e.perm);
            archive_entry_set_filetype(entry, e.type == ZipEntry::Folder ? AE_IFDIR
                                              : e.type == ZipEntry::Link ? AE_IFLNK
                                                                         : AE_IFREG);
            if (e.type == ZipEntry::Link) archive_entry_set_symlink(entry, e.content.c_str());
            // The size must be set before the header is written, because libarchive records it
            // there and accepts no more data than it declares. Links and folders carry no data and
            // get no size.
            if (e.type == ZipEntry::File) archive_entry_set_size(entry, la_int64_t(e.content.size()));
            archive_write_header(a, entry);
            if (e.type == ZipEntry::File) archive_write_data(a, e.content.data(), e.content.size());
            archive_entry_free(entry);
        }
        // Closing writes the end of the archive and flushes the file, so it has to come before
        // fileBytes reads the tar back.
        archive_write_close(a);
        archive_write_free(a);
        putSeed("installer_archive", "tar_release", joined({Bytes{0}, fileBytes(tar)}));
    }

    const auto entry = [](std::uint8_t type, unsigned perm, const std::string& name, const std::string& content) {
        // Packs an entry's head into bytes: the type in the low bits, the setuid, setgid and
        // sticky bits in the top three, then the nine permission bits shifted right once to fit a
        // byte. So 0755 becomes 0xF6 and loses its lowest bit, and 07755 puts 0xE0 into the first
        // byte. Name and content lengths take one byte each and must stay below 256.
        Bytes b{static_cast<std::uint8_t>(type | ((perm >> 9) << 5)), static_cast<std::uint8_t>((perm & 0777) >> 1),
                static_cast<std::uint8_t>(name.size())};
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(static_cast<std::uint8_t>(content.size()));
        b.insert(b.end(), content.begin(), content.end());
        return b;
    };
    const std::uint8_t kFile = 0, kFolder = 1, kLink = 2, kDevice = 3;
    const auto script = [](const char* name, const std::vector<Bytes>& entries) {
        putSeed("installer_archive", name, joined({Bytes{1}, joined(entries)}));
    };
    script("script_release", {entry(kFolder, 0755, "bin/", ""), entry(kFile, 0755, "bin/program", "#!/bin/sh\n"),
                              entry(kLink, 0777, "bin/run", "program"), entry(kFile, 0644, "a/b/c.txt", "c")});
    // Read as text, "d/l/.." is just "d". Followed through the link, d/l is the top folder and the
    // last ".." goes above it, so only resolving the links shows where e leads.
    script("script_link_through_link", {entry(kFolder, 0755, "d/", ""), entry(kLink, 0777, "d/l", ".."),
                                        entry(kLink, 0777, "e", "d/l/..")});
    // The link d points at its own folder, so writing d/e through it would put the file at the top
    // as e.
    script("script_file_through_link", {entry(kLink, 0777, "d", "."), entry(kFile, 0644, "d/e", "payload")});
    script("script_device_and_setid", {entry(kDevice, 0644, "tty", ""), entry(kFile, 07755, "s", "x")});
    // The name "a" is in turn a file, a link and a folder, and then gets a child, so each entry
    // meets what the previous one left behind.
    script("script_replaced", {entry(kFile, 0644, "a", "1"), entry(kLink, 0777, "a", "b"), entry(kFolder, 0755, "a/", ""),
                               entry(kFile, 0644, "a/x", "2")});
}

}  // namespace

// HID reports as joysticks send them (no writer of ours makes them): the
// layout byte, then the report. Axes as raw 11-bit values, low byte first.
void writeJoystickReports() {
    // Takes the head by value and appends two bytes per axis without packing the 11-bit values
    // together: 2047 becomes 0xFF 0x07.
    auto axes = [](Bytes head, std::initializer_list<int> raws) {
        for (const int raw : raws) {
            head.push_back(std::uint8_t(raw & 0xFF));
            head.push_back(std::uint8_t(raw >> 8));
        }
        return head;
    };
    // Covers both ends, 0 and 2047, the middle value 1024 with its two neighbours, and the quarter
    // points 512 and 1536.
    const std::initializer_list<int> sixteen = {1024, 0,    2047, 1,    1023, 1025, 512,  1536,
                                                1024, 1024, 1024, 1024, 2047, 0,    1024, 1024};
    putSeed("joystick_reports", "generic_full", axes({0, 0x01, 0x00, 0x00}, sixteen));
    putSeed("joystick_reports", "generic_two_axes", axes({0, 0x01, 0x00, 0x00}, {1024, 2047}));
    Bytes crsf = axes({1}, {1024, 0, 2047, 1024, 172, 1811, 1024, 1024, 1024, 1024});
    crsf.push_back(0x05);  // switches 1 and 3 on
    putSeed("joystick_reports", "crsf_ten_axes_and_switches", crsf);
    // Three axes and no switch byte give a report of six bytes, where the ten axes with switches
    // above give 21.
    putSeed("joystick_reports", "crsf_even_length", axes({1}, {1024, 1024, 0x7FF}));
    putSeed("joystick_reports", "crsf_short", Bytes{1, 0x00, 0x04});
}

// Runs all the writers. None of them reads what another has made, so a new one can be added at any
// place in the list.
void writeStationSeeds() {
    writeJoystickReports();
    writeMavlink();
    writeControlMessages();
    writeBoardReplies();
    writeLinkStreams();
    writeUpdateManifest();
    writeSettingsDocuments();
    writeBoardManifest();
    writeInstallerArchive();
}

}  // namespace orvix::fuzz
