// The window over logs from the station's writer: the readouts at chosen
// moments (texts and colours, as drawn), what the info label says of each
// kind of file, the empty log that leaves nothing of the last one on show,
// and the log list: the newest is loaded, a pick by keyboard loads another,
// the list follows the folder and keeps the selection, "Обновить" reloads.
#include "tests/viewer/viewer_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

namespace tarvex::viewer_test {
namespace {


QString styleIn(const QColor& c, bool ping) {
    const QString name = c.name();
    return ping ? QStringLiteral("color:%1;font-size:44px;font-weight:600;font-family:Consolas;").arg(name)
                : QStringLiteral("color:%1;font-size:14px;").arg(name);
}

// Sets the event code byte of a step's record (codes the writer never writes).
std::function<void(StationLog&)> withCodes(std::vector<std::pair<int, quint8>> codes) {
    return [codes](StationLog& log) {
        for (auto [step, code] : codes) log.bytes[log.offsets[step] + 5] = static_cast<char>(code);
    };
}

TEST_F(ViewerTest, ReadoutsAtChosenMoments) {
    const quint32 t = kTen;
    addLog(logName(0),
           {eventAt(t, "SESSION", "start"), boardAt(t + 100, 50, 69), pingAt(t + 200, 50),
            eventAt(t + 300, "JOY", "connected: Thrustmaster"), pingAt(t + 400, 51), boardAt(t + 400, 50, 70),
            eventAt(t + 500, "LINK", "down"), pingAt(t + 600, 100), boardAt(t + 600, 51, 79), pingAt(t + 700, 101),
            boardAt(t + 700, 52, 80), eventAt(t + 800, "CONN", "<h1>борт</h1> 127.0.0.1"),
            eventAt(t + 900, "LINK", "up"), eventAt(t + 1000, "JOY", "lost"), eventAt(t + 1100, "SESSION", "start"),
            eventAt(t + 1200, "SESSION", "start"), eventAt(t + 61300, "SESSION", "start")},
           withCodes({{14, 0}, {15, 7}}));
    open();
    EXPECT_EQ(text("infoLabel"), "Записей: 17   Длительность: 01:01");

    const QString up = "Связь с бортом: восстановлена", lost = "Связь с бортом: потеряна";
    const QString joyOn = "Пульт: подключён", joyOff = "Пульт: отключён";
    const struct Row {
        int at;  // ms after the first entry
        QString ping;
        QColor pingColour;
        QString board;
        QColor boardColour;
        QString link;
        QColor linkColour;
        QString joystick;
        QColor joystickColour;
        QString event;
        QString time;
    } rows[] = {
        {0, "—", kBlue, "Борт: —", kLight, up, kGreen, joyOff, kAmber, "Сеанс начат", "00:00 / 01:01"},
        {100, "—", kBlue, "Борт: 69°C / 50%", kGreen, up, kGreen, joyOff, kAmber, "Сеанс начат", "00:00 / 01:01"},
        {250, "50 мс", kBlue, "Борт: 69°C / 50%", kGreen, up, kGreen, joyOff, kAmber, "Сеанс начат", "00:00 / 01:01"},
        {350, "50 мс", kBlue, "Борт: 69°C / 50%", kGreen, up, kGreen, joyOn, kGreen, "Пульт подключён", "00:00 / 01:01"},
        {400, "51 мс", kAmber, "Борт: 70°C / 50%", kAmber, up, kGreen, joyOn, kGreen, "Пульт подключён", "00:00 / 01:01"},
        {599, "51 мс", kAmber, "Борт: 70°C / 50%", kAmber, lost, kRed, joyOn, kGreen, "Связь потеряна", "00:00 / 01:01"},
        {600, "100 мс", kAmber, "Борт: 79°C / 51%", kAmber, lost, kRed, joyOn, kGreen, "Связь потеряна", "00:00 / 01:01"},
        {700, "101 мс", kRed, "Борт: 80°C / 52%", kRed, lost, kRed, joyOn, kGreen, "Связь потеряна", "00:00 / 01:01"},
        {800, "101 мс", kRed, "Борт: 80°C / 52%", kRed, lost, kRed, joyOn, kGreen,
         "Подключено к устройству: <h1>борт</h1> 127.0.0.1", "00:00 / 01:01"},
        {900, "101 мс", kRed, "Борт: 80°C / 52%", kRed, up, kGreen, joyOn, kGreen, "Связь восстановлена", "00:00 / 01:01"},
        {1000, "101 мс", kRed, "Борт: 80°C / 52%", kRed, up, kGreen, joyOff, kAmber, "Пульт отключён", "00:01 / 01:01"},
        {1100, "101 мс", kRed, "Борт: 80°C / 52%", kRed, up, kGreen, joyOff, kAmber, "Сеанс начат", "00:01 / 01:01"},  // code 0
        {1200, "101 мс", kRed, "Борт: 80°C / 52%", kRed, up, kGreen, joyOff, kAmber, "Сеанс начат", "00:01 / 01:01"},  // code 7
        {61300, "101 мс", kRed, "Борт: 80°C / 52%", kRed, up, kGreen, joyOff, kAmber, "Сеанс начат", "01:01 / 01:01"},
        // Back before any ping: the figure goes, its colour stays as it was.
        {50, "—", kRed, "Борт: —", kLight, up, kGreen, joyOff, kAmber, "Сеанс начат", "00:00 / 01:01"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.at);
        window->updateViewAt(qint64(t) + r.at);
        EXPECT_EQ(text("pingLabel"), r.ping);
        EXPECT_EQ(label("pingLabel")->styleSheet(), styleIn(r.pingColour, true));
        EXPECT_EQ(text("boardLabel"), r.board);
        EXPECT_EQ(label("boardLabel")->styleSheet(), styleIn(r.boardColour, false));
        EXPECT_EQ(text("linkLabel"), r.link);
        EXPECT_EQ(label("linkLabel")->styleSheet(), styleIn(r.linkColour, false));
        EXPECT_EQ(text("joystickLabel"), r.joystick);
        EXPECT_EQ(label("joystickLabel")->styleSheet(), styleIn(r.joystickColour, false));
        EXPECT_EQ(text("eventLabel"), "Последнее событие: " + r.event);
        EXPECT_EQ(text("timeLabel"), r.time);
        // As drawn: each label's ink is in its colour.
        for (auto [name, colour] : {std::pair{"pingLabel", r.pingColour}, std::pair{"boardLabel", r.boardColour},
                                    std::pair{"linkLabel", r.linkColour},
                                    std::pair{"joystickLabel", r.joystickColour}}) {
            QLabel* l = label(name);
            EXPECT_GT(countNear(picture(l), l->rect(), colour), 8) << name;
        }
    }
}

// A host name from the log is text, never markup: shown with its angle
// brackets, in one line of the label's own font.
TEST_F(ViewerTest, EventTextsArePlainText) {
    addLog(logName(0), {eventAt(kTen, "CONN", "<h1>big</h1><img src=x>&amp;")});
    open();
    QLabel* event = label("eventLabel");
    EXPECT_EQ(event->text(), "Последнее событие: Подключено к устройству: <h1>big</h1><img src=x>&amp;");
    EXPECT_EQ(event->textFormat(), Qt::PlainText);
    const QFontMetrics metrics(event->font());
    EXPECT_LT(event->sizeHint().height(), metrics.height() * 3 / 2);
    EXPECT_GE(event->sizeHint().width(), metrics.horizontalAdvance(event->text()));
}

TEST_F(ViewerTest, InfoLabelForEachKindOfFile) {
    const struct Row {
        const char* name;
        std::vector<LogStep> steps;
        std::function<void(StationLog&)> mutate;
        QString info;
        QString time;
    } rows[] = {
        {"one session event", {eventAt(kTen, "SESSION", "start")}, {}, "Записей: 1   Длительность: 00:00",
         "00:00 / 00:00"},
        {"59 999 ms", {pingAt(kTen, 1), pingAt(kTen + 59999, 2)}, {}, "Записей: 2   Длительность: 00:59",
         "00:00 / 00:59"},
        {"65 000 ms", {pingAt(kTen, 1), pingAt(kTen + 65000, 2)}, {}, "Записей: 2   Длительность: 01:05",
         "00:00 / 01:05"},
        {"ten minutes", {pingAt(kTen, 1), pingAt(kTen + 600000, 2)}, {}, "Записей: 2   Длительность: 10:00",
         "00:00 / 10:00"},
        {"an hour", {pingAt(kTen, 1), pingAt(kTen + 3600000, 2)}, {}, "Записей: 2   Длительность: 60:00",
         "00:00 / 60:00"},
        {"past midnight", {pingAt(kDay - 1000, 1), pingAt(500, 2), pingAt(1000, 3)}, {},
         "Записей: 3   Длительность: 00:02", "00:00 / 00:02"},
        {"the last record cut", {eventAt(kTen, "SESSION", "start"), pingAt(kTen + 5, 9)},
         [](StationLog& l) { l.bytes.chop(1); },
         "Записей: 1   Длительность: 00:00\nЖурнал обрывается на байте 14 из 20: последняя запись неполная",
         "00:00 / 00:00"},
        {"an unknown record type", {eventAt(kTen, "SESSION", "start"), pingAt(kTen + 2000, 9)},
         [](StationLog& l) { l.bytes.append(QByteArray::fromHex("09000000000000")); },
         "Записей: 2   Длительность: 00:02\nЖурнал повреждён на байте 21 из 28 (тип записи 9), дальше не прочитан",
         "00:00 / 00:02"},
        {"only the magic", {eventAt(kTen, "SESSION", "start")}, [](StationLog& l) { l.bytes.truncate(8); },
         "Журнал пуст или формат не распознан", "00:00:00 / 00:00:00"},
        {"an empty file", {eventAt(kTen, "SESSION", "start")}, [](StationLog& l) { l.bytes.clear(); },
         "Журнал пуст или формат не распознан", "00:00:00 / 00:00:00"},
        {"the magic and a cut record, 13 bytes", {channelsAt(kTen, {})}, [](StationLog& l) { l.bytes.truncate(13); },
         "Журнал пуст или формат не распознан", "00:00:00 / 00:00:00"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) addLog(logName(int(i)), rows[i].steps, rows[i].mutate);
    open();
    ASSERT_EQ(logCombo()->count(), int(std::size(rows)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        logCombo()->setCurrentIndex(int(i));
        EXPECT_EQ(text("infoLabel"), rows[i].info);
        EXPECT_EQ(text("timeLabel"), rows[i].time);
        EXPECT_EQ(timeline()->length,
                  window->loadedEntries().isEmpty()
                      ? 0
                      : window->loadedEntries().constLast().at - window->loadedEntries().constFirst().at);
    }
}

// An empty file after a full one: the readouts go back to their dashes
// rather than show the other file's moment.
TEST_F(ViewerTest, AnEmptyLogLeavesNothingOfThePreviousOneOnShow) {
    addLog(logName(0), {eventAt(kTen, "SESSION", "start")}, [](StationLog& l) { l.bytes.truncate(8); });
    addLog(logName(1), {channelsAt(kTen, {32767, 32767, 32767, 32767}), pingAt(kTen, 120), boardAt(kTen, 90, 85),
                        eventAt(kTen, "LINK", "down"), eventAt(kTen, "JOY", "connected")});
    open();
    ASSERT_EQ(text("pingLabel"), "120 мс");
    ASSERT_TRUE(sticks()->hasChannels);
    logCombo()->setCurrentIndex(0);
    EXPECT_EQ(text("infoLabel"), "Журнал пуст или формат не распознан");
    EXPECT_TRUE(window->loadedEntries().isEmpty());
    EXPECT_EQ(text("pingLabel"), "—");
    EXPECT_EQ(text("boardLabel"), "Борт: —");
    EXPECT_EQ(text("linkLabel"), "Связь с бортом: —");
    EXPECT_EQ(text("joystickLabel"), "Пульт: —");
    EXPECT_EQ(text("eventLabel"), "—");
    EXPECT_EQ(text("timeLabel"), "00:00:00 / 00:00:00");
    EXPECT_FALSE(sticks()->hasChannels);
    EXPECT_EQ(timeline()->length, 0);
}

TEST_F(ViewerTest, LogListFollowsTheFolderAndKeepsTheSelection) {
    const QString older = addLog(logName(10), {eventAt(kTen, "SESSION", "start"), pingAt(kTen + 100, 11)});
    const QString newer = addLog(logName(20), {eventAt(kTen, "SESSION", "start")});
    open();
    // The newest is selected and loaded.
    ASSERT_EQ(logCombo()->count(), 2);
    EXPECT_EQ(logCombo()->currentData().toString(), newer);
    EXPECT_EQ(logCombo()->itemText(1), "2026-12-14 09-30-20  (0 КБ)");
    EXPECT_EQ(window->loadedEntries().size(), 1);

    // Picked by keyboard.
    logCombo()->setFocus();
    QTest::keyClick(logCombo(), Qt::Key_Up);
    EXPECT_EQ(logCombo()->currentData().toString(), older);
    EXPECT_EQ(window->loadedEntries().size(), 2);
    EXPECT_EQ(text("pingLabel"), "—");

    // A newer log appears: the periodic rescan lists it and keeps the pick.
    const QString newest = addLog(logName(30), {eventAt(kTen, "SESSION", "start")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCombo()->count() == 3; }, 30000));
    EXPECT_EQ(logCombo()->currentData().toString(), older);
    EXPECT_EQ(window->loadedEntries().size(), 2);

    // The selected log grows: listed with its new size, not re-read until "Обновить".
    std::vector<LogStep> more;
    for (int i = 0; i < 60; ++i) more.push_back(channelsAt(kTen + 200 + 200 * i, {}));
    StationLog grown;
    QString error;
    ASSERT_TRUE(writeStationLog(more, grown, error)) << error.toStdString();
    {
        QFile f(older);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(grown.bytes.mid(8));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCombo()->itemText(0).endsWith("(2 КБ)"); }, 30000));
    EXPECT_EQ(logCombo()->currentData().toString(), older);
    EXPECT_EQ(window->loadedEntries().size(), 2);
    QTest::mouseClick(child<QPushButton>("refreshButton"), Qt::LeftButton);
    EXPECT_EQ(window->loadedEntries().size(), 62);
    EXPECT_EQ(text("infoLabel"), "Записей: 62   Длительность: 00:12");

    // The selected log is deleted: the newest is selected and loaded.
    ASSERT_TRUE(QFile::remove(older));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCombo()->count() == 2; }, 30000));
    EXPECT_EQ(logCombo()->currentData().toString(), newest);
    EXPECT_EQ(window->loadedEntries().size(), 1);

    // A listed log that is gone by the time it is picked: the loaded one stays.
    ASSERT_TRUE(QFile::remove(newer));
    logCombo()->setCurrentIndex(0);
    EXPECT_EQ(text("infoLabel"), "Не удалось открыть журнал");
    EXPECT_EQ(window->loadedEntries().size(), 1);

    // Nothing left: said so, and the loaded log stays on show.
    ASSERT_TRUE(QFile::remove(newest));
    QTest::mouseClick(child<QPushButton>("refreshButton"), Qt::LeftButton);
    EXPECT_EQ(logCombo()->count(), 0);
    EXPECT_EQ(text("infoLabel"), "Папка telem_logs пуста или не найдена");
    EXPECT_EQ(window->loadedEntries().size(), 1);
}

// Names that differ only in case are listed in name order, and the
// selection follows its exact path.
TEST_F(ViewerTest, SelectionFollowsTheExactPath) {
    const QString upper = addLog("telem_A.tlog", {pingAt(kTen, 1)});
    const QString lower = addLog("telem_a.tlog", {pingAt(kTen, 2), pingAt(kTen + 1, 3)});
    open();
    ASSERT_EQ(logCombo()->count(), 2);
    EXPECT_EQ(logCombo()->itemData(0).toString(), upper);
    EXPECT_EQ(logCombo()->itemData(1).toString(), lower);
    logCombo()->setCurrentIndex(0);
    ASSERT_EQ(window->loadedEntries().size(), 1);
    addLog("telem_b.tlog", {pingAt(kTen, 4)});
    QTest::mouseClick(child<QPushButton>("refreshButton"), Qt::LeftButton);
    ASSERT_EQ(logCombo()->count(), 3);
    EXPECT_EQ(logCombo()->currentData().toString(), upper);
    EXPECT_EQ(window->loadedEntries().size(), 1);
}

// A file over the size limit is not read: the window says so and keeps
// the loaded log; a file just within the limit loads. The file over the
// program's own limit is sparse, so the test writes almost nothing.
TEST_F(ViewerTest, ALogOverTheSizeLimitIsRefusedWithItsReason) {
    const QString small = addLog(logName(1), {eventAt(kTen, "SESSION", "start"), pingAt(kTen + 100, 11)});
    const QString huge = addLog(logName(2), {eventAt(kTen, "SESSION", "start")});
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.resize(TelemWindow::kDefaultSizeLimit + 1));
    }
    open();
    ASSERT_EQ(logCombo()->currentData().toString(), huge);
    EXPECT_EQ(text("infoLabel"), "Журнал слишком велик: 513 МБ, предел — 512 МБ\n"
                                 "Не загружен, чтобы не исчерпать память");
    EXPECT_TRUE(window->loadedEntries().isEmpty());

    logCombo()->setCurrentIndex(0);
    ASSERT_EQ(window->loadedEntries().size(), 2);
    const qint64 size = QFileInfo(small).size();
    const struct {
        qint64 limit;
        bool loads;
    } limits[] = {{size - 1, false}, {size, true}};
    for (const auto& c : limits) {
        SCOPED_TRACE(c.limit);
        // A loaded log of another length first, so that a refusal shows.
        logCombo()->setCurrentIndex(1);
        window->setSizeLimit(TelemWindow::kDefaultSizeLimit + 1);
        QTest::mouseClick(child<QPushButton>("refreshButton"), Qt::LeftButton);
        ASSERT_EQ(window->loadedEntries().size(), 1);
        window->setSizeLimit(c.limit);
        logCombo()->setCurrentIndex(0);
        if (c.loads) {
            EXPECT_EQ(window->loadedEntries().size(), 2);
            EXPECT_EQ(text("infoLabel"), "Записей: 2   Длительность: 00:00");
        } else {
            EXPECT_EQ(window->loadedEntries().size(), 1);
            EXPECT_EQ(text("infoLabel"), "Журнал слишком велик: 1 МБ, предел — 1 МБ\n"
                                         "Не загружен, чтобы не исчерпать память");
        }
    }
}

TEST_F(ViewerTest, NoFolderIsSaid) {
    open();
    EXPECT_EQ(logCombo()->count(), 0);
    EXPECT_EQ(text("infoLabel"), "Папка telem_logs пуста или не найдена");
    EXPECT_EQ(text("timeLabel"), "00:00:00 / 00:00:00");
    EXPECT_EQ(window->windowTitle(), "TarvexTelem — просмотр телеметрии");
    EXPECT_EQ(window->size(), QSize(1180, 560));
    EXPECT_FALSE(window->windowIcon().isNull());
}

}  // namespace
}  // namespace tarvex::viewer_test
