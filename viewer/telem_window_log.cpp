// The window's log side: the list of files, loading one, and what the
// readouts show for a moment of it.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <optional>

#include "viewer/log_folder.h"
#include "viewer/sticks_view.h"
#include "viewer/telem_reader.h"
#include "viewer/telem_window.h"
#include "viewer/timeline.h"
#include "viewer/window_texts.h"

namespace {

// "mm:ss"; the minutes grow past two digits for long logs.
QString fmtDuration(qint64 ms) {
    const qint64 minutes = ms / 60000;
    return QStringLiteral("%1:%2")
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 - 60 * minutes, 2, 10, QLatin1Char('0'));
}

// What the info label says of a log that has entries; a reading that
// stopped short says where and why on a second line, so a damaged file is
// not taken for a short one.
QString loadedText(const EntryList& entries, const TelemLogData& log, qsizetype fileSize) {
    QString text = QStringLiteral("Записей: %1   Длительность: %2")
                       .arg(entries.size())
                       .arg(fmtDuration(entries.constLast().at - entries.constFirst().at));
    if (log.end == ReadEnd::CutRecord)
        text += QStringLiteral("\nЖурнал обрывается на байте %1 из %2: последняя запись неполная")
                    .arg(log.endOffset)
                    .arg(fileSize);
    else if (log.end == ReadEnd::UnknownType)
        text += QStringLiteral("\nЖурнал повреждён на байте %1 из %2 (тип записи %3), дальше не прочитан")
                    .arg(log.endOffset)
                    .arg(fileSize)
                    .arg(log.unknownType);
    return text;
}

QString eventText(const Entry& e) {
    switch (e.code) {
    case EventCode::JoyConnected: return QStringLiteral("Пульт подключён");
    case EventCode::JoyDisconnected: return QStringLiteral("Пульт отключён");
    case EventCode::LinkUp: return QStringLiteral("Связь восстановлена");
    case EventCode::LinkDown: return QStringLiteral("Связь потеряна");
    case EventCode::DeviceConnected: return QStringLiteral("Подключено к устройству: ") + e.text;
    default: return QStringLiteral("Сеанс начат");
    }
}

// The last of the indexed entries at or before `current`, if any.
std::optional<Entry> newestUpTo(const EntryList& entries, const EntryIndex& index, int current) {
    const auto it = std::upper_bound(index.begin(), index.end(), current);
    if (it == index.begin()) return std::nullopt;
    return entries[*(it - 1)];
}

// Megabytes for the operator, rounded up so that a file just over the
// limit never reads as the limit itself.
qint64 megabytes(qint64 bytes) { return (bytes + (1 << 20) - 1) >> 20; }

// Style sheets are set only when they change: each one re-polishes the
// label, and playback updates the readouts every tick.
void restyle(QLabel* label, const QString& style) {
    if (label->styleSheet() != style) label->setStyleSheet(style);
}

}  // namespace

void TelemWindow::rescan(bool force) {
    const LogListing listing = listTelemLogs(telemLogFolder(appDir));
    const QList<LogFileItem>& files = listing.items;
    const QString remembered = logCombo->currentData().toString();
    logCombo->blockSignals(true);
    logCombo->clear();
    for (const LogFileItem& f : files) logCombo->addItem(f.label, f.path);
    if (files.isEmpty()) {
        logCombo->blockSignals(false);
        infoLabel->setText(listing.refusal.isEmpty() ? QStringLiteral("Папка telem_logs пуста или не найдена")
                                                     : listing.refusal);
        return;
    }
    const int kept = logCombo->findData(remembered, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    logCombo->setCurrentIndex(kept >= 0 ? kept : logCombo->count() - 1);
    logCombo->blockSignals(false);
    if (force || logCombo->currentData().toString() != currentPath) loadFile();
}

void TelemWindow::loadFile() {
    stopPlaying();
    currentPath = logCombo->currentData().toString();
    QFile file(currentPath);
    if (!file.open(QIODevice::ReadOnly)) {
        infoLabel->setText(QStringLiteral("Не удалось открыть журнал"));
        return;
    }
    const qint64 size = file.size();
    if (size > sizeLimit) {
        // Read, it would take about twice its size in memory.
        infoLabel->setText(QStringLiteral("Журнал слишком велик: %1 МБ, предел — %2 МБ\n"
                                          "Не загружен, чтобы не исчерпать память")
                               .arg(megabytes(size))
                               .arg(megabytes(sizeLimit)));
        return;
    }
    // The old log goes before the new one comes, so that two never share
    // the memory.
    entries.clear();
    channelIndex = {};
    pingIndex = {};
    boardIndex = {};
    eventIndex = {};
    TelemLogData log = readTelemLog(file, size);
    file.close();
    entries = std::move(log.entries);
    channelIndex = std::move(log.channelIndex);
    pingIndex = std::move(log.pingIndex);
    boardIndex = std::move(log.boardIndex);
    eventIndex = std::move(log.eventIndex);
    timeline->entries = &entries;
    timeline->eventIndex = &eventIndex;

    if (entries.isEmpty()) {
        infoLabel->setText(QStringLiteral("Журнал пуст или формат не распознан"));
        position = 0;
        timeline->start = 0;
        timeline->length = 0;
        timeline->position = 0;
        timeline->update();
        // Nothing of the previous log may stay on show beside this one.
        resetReadouts();
        updateViewAt(0);
        return;
    }
    infoLabel->setText(loadedText(entries, log, size));
    const qint64 first = entries.constFirst().at;
    position = first;
    timeline->start = first;
    timeline->length = entries.constLast().at - first;
    timeline->position = first;
    timeline->update();
    updateViewAt(first);
}

void TelemWindow::resetReadouts() {
    currentIndex = 0;
    sticksView->channels = {};
    sticksView->hasChannels = false;
    sticksView->update();
    pingLabel->setText(QStringLiteral("—"));
    pingLabel->setStyleSheet(pingStyle(kBlue));
    linkLabel->setText(kNoLink);
    linkLabel->setStyleSheet(stateStyle(kLightText));
    joystickLabel->setText(kNoJoystick);
    joystickLabel->setStyleSheet(stateStyle(kLightText));
    boardLabel->setText(kNoBoard);
    boardLabel->setStyleSheet(stateStyle(kLightText));
    eventLabel->setText(QStringLiteral("—"));
}

void TelemWindow::updateViewAt(qint64 t) {
    if (entries.isEmpty()) {
        timeLabel->setText(kNoTime);
        return;
    }
    const auto later = [this](qint64 moment, int i) { return moment < entries.momentOf(i); };
    currentIndex = static_cast<int>(std::max<qsizetype>(0, entries.lastAtOrBefore(t)));

    std::array<qint16, 16> channels{};
    if (!channelIndex.isEmpty()) {
        const auto next = std::upper_bound(channelIndex.begin(), channelIndex.end(), t, later);
        const qsizetype k = std::max<qsizetype>(0, (next - channelIndex.begin()) - 1);
        const std::array<qint16, 16>& a = entries.channelsOf(channelIndex[k]);
        const qint64 aAt = entries.momentOf(channelIndex[k]);
        channels = a;
        if (k + 1 < channelIndex.size()) {
            const std::array<qint16, 16>& b = entries.channelsOf(channelIndex[k + 1]);
            const qint64 gap = entries.momentOf(channelIndex[k + 1]) - aAt;
            // The sticks glide between samples up to a second apart; a longer
            // gap was a pause, and the earlier position holds.
            if (gap > 0 && gap <= 1000) {
                const double f = std::clamp(static_cast<double>(t - aAt) / static_cast<double>(gap), 0.0, 1.0);
                for (int i = 0; i < 4; ++i) channels[i] = static_cast<qint16>(a[i] + (b[i] - a[i]) * f);
            }
        }
    }
    sticksView->channels = channels;
    sticksView->hasChannels = !channelIndex.isEmpty();
    sticksView->update();

    if (const std::optional<Entry> p = newestUpTo(entries, pingIndex, currentIndex)) {
        pingLabel->setText(QStringLiteral("%1 мс").arg(p->ping));
        restyle(pingLabel, pingStyle(p->ping <= 50 ? kBlue : p->ping <= 100 ? kAmber : kRed));
    } else {
        pingLabel->setText(QStringLiteral("—"));
    }

    if (const std::optional<Entry> b = newestUpTo(entries, boardIndex, currentIndex)) {
        boardLabel->setText(QStringLiteral("Борт: %1°C / %2%").arg(b->temp).arg(b->cpu));
        restyle(boardLabel, stateStyle(b->temp < 70 ? kGreen : b->temp < 80 ? kAmber : kRed));
    } else {
        boardLabel->setText(kNoBoard);
        restyle(boardLabel, stateStyle(kLightText));
    }

    const Entry now = entries[currentIndex];
    linkLabel->setText(now.linkUp ? QStringLiteral("Связь с бортом: восстановлена")
                                  : QStringLiteral("Связь с бортом: потеряна"));
    restyle(linkLabel, stateStyle(now.linkUp ? kGreen : kRed));
    joystickLabel->setText(now.joyConnected ? QStringLiteral("Пульт: подключён") : QStringLiteral("Пульт: отключён"));
    restyle(joystickLabel, stateStyle(now.joyConnected ? kGreen : kAmber));

    const std::optional<Entry> event = newestUpTo(entries, eventIndex, currentIndex);
    eventLabel->setText(QStringLiteral("Последнее событие: ") + (event ? eventText(*event) : QString()));

    const qint64 first = entries.constFirst().at;
    timeLabel->setText(fmtDuration(t - first) + QStringLiteral(" / ") + fmtDuration(entries.constLast().at - first));
}
