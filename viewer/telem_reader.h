// Reading a telemetry log file into entries. The file holds the 8 ASCII
// bytes "TXLOG001", then records back to back: a type byte (1 channels,
// 2 ping, 3 event, 4 board), the ms since local midnight (4 bytes,
// little-endian) and a payload whose size the type fixes (an event of code 6
// adds a length byte and that many bytes of UTF-8). There is no index and no
// checksum, so a damaged record ends what can be read.
#pragma once

#include <QByteArray>

#include "viewer/telem_entry.h"

class QIODevice;

// Why reading stopped.
enum class ReadEnd {
    Complete,     // every byte after the magic was part of a record
    NotALog,      // shorter than the magic, or another magic
    CutRecord,    // the file ends inside a record
    UnknownType,  // a record of a type not known here
};

struct TelemLogData {
    EntryList entries;         // in file order
    EntryIndex channelIndex;   // positions of the Channels entries
    EntryIndex pingIndex;      // ... of the Ping entries
    EntryIndex boardIndex;     // ... of the Board entries
    EntryIndex eventIndex;     // ... of the Event entries
    ReadEnd end = ReadEnd::NotALog;
    qsizetype endOffset = 0;   // where the record that could not be read whole begins (the size when complete)
    quint8 unknownType = 0;    // the type byte met, for UnknownType
};

// Decodes a whole file's bytes. Never reads outside `bytes`; whatever
// precedes a damaged or cut record is kept. A DeviceConnected event whose
// text is cut is kept with an empty text and ends the reading, since what
// follows its length byte is that text, not records.
TelemLogData readTelemLog(const QByteArray& bytes);

// The same for the first `size` bytes of an open file, read twice from its
// start in pieces of `chunk` bytes: the file's bytes are never all held at
// once, so a log takes little more memory than its entries. A file that
// yields fewer bytes than `size` is read as if it ended there.
TelemLogData readTelemLog(QIODevice& file, qint64 size, qint64 chunk = qint64(1) << 20);
