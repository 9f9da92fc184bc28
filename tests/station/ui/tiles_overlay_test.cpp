// The tile panel on its own (no link running): its frame, the tiles in
// their order with their state texts, ages and lines, the placeholder and
// the status line, clicks, keys and the clipboard, what it paints, and that
// a redraw from inside a tile's click is safe.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include "station/link/orvix_link.h"
#include "station/ui/tiles_overlay.h"
#include "tests/station/ui/tiles_test_access.h"
#include "tests/station/ui/tiles_view.h"
#include "tests/station/ui/widget_render.h"

namespace {

using Access = TilesOverlayTestAccess;
using tiles_test::device;
using tiles_test::TileView;

// The tile ages count in seconds from this instant, so a last-seen time of kNow - 60 is exactly
// one minute old on every run and the age limits can be tested to the second.
constexpr qint64 kNow = 1'750'000'000;

// A shown panel on a backdrop, with a fixed clock.
struct ShownPanel {
    // The clock is replaced before the panel is first shown, so no tile drawn by these tests reads
    // the real time. On return the panel is visible and has not yet been given a list.
    ShownPanel() {
        Access::setClock(panel, [] { return kNow; });
        backdrop.hold(&panel);
        panel.ensureVisible();
    }
    // Hands the list straight to the slot, since no link runs here, then settles so that the
    // caller can read the new tiles at once.
    void show(const QList<OrvDevice>& list) {
        panel.onDevices(list);
        settle();
    }
    // Runs the queued showing of new tiles and the release of old ones.
    static void settle() {
        // Two passes are needed: outside a running event loop the plain call leaves deferred
        // deletions in the queue, so they have to be asked for by type. Without the second pass,
        // replaced tiles would still exist as children when the test looks.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The order of these two members matters. They are destroyed in reverse, so the panel goes
    // first and detaches from the backdrop, its parent widget. The other way round, the backdrop
    // would try to delete a panel that is not on the heap.
    Backdrop backdrop{Qt::black, QSize(1000, 660)};
    TilesOverlay panel{nullptr};
};

// Checks a panel that is built but never shown: the refresh timer is already set up as a repeating
// one, yet stays idle until the panel becomes visible.
TEST(TilesOverlay, Frame) {
    TilesOverlay panel(nullptr);
    EXPECT_EQ(panel.objectName(), "tilesOverlay");
    EXPECT_EQ(panel.size(), QSize(980, 638));
    // Equal minimum and maximum sizes mean that the size is fixed.
    EXPECT_EQ(panel.minimumSize(), panel.maximumSize());
    EXPECT_TRUE(panel.isHidden());
    EXPECT_FALSE(Access::shown(panel));
    EXPECT_EQ(Access::refreshTimer(panel).interval(), 5000);
    EXPECT_FALSE(Access::refreshTimer(panel).isSingleShot());
    EXPECT_FALSE(Access::refreshTimer(panel).isActive());
    EXPECT_TRUE(Access::statusLabel(panel)->text().isEmpty());
    EXPECT_EQ(panel.layout()->contentsMargins(), QMargins(28, 22, 28, 18));
    EXPECT_EQ(panel.layout()->spacing(), 12);
    EXPECT_EQ(Access::grid(panel)->spacing(), 16);

    QStringList headers;
    // With no devices there are no tiles, and so no settings buttons, which are push buttons as
    // well. The search therefore finds just the header row, in the order of creation that the list
    // below expects.
    for (QPushButton* b : panel.findChildren<QPushButton*>()) {
        headers.append(b->text());
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_TRUE(b->styleSheet().startsWith("QPushButton { color: #ddd; background: rgba(255,255,255,28);"));
    }
    EXPECT_EQ(headers, (QStringList{"Обновить", "Сменить ключ", "Подключение по IP..."}));
    const auto* scroll = panel.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_EQ(scroll->widget(), Access::gridHost(panel));
}

// Before any list, after an empty one, and shown or hidden.
TEST(TilesOverlay, PlaceholderStatusAndVisibility) {
    // The fixture has already shown the panel, but onDevices has not run, so the placeholder still
    // speaks of loading.
    ShownPanel s;
    TilesOverlay& p = s.panel;
    EXPECT_TRUE(Access::shown(p));
    EXPECT_TRUE(p.isVisible());
    EXPECT_TRUE(Access::refreshTimer(p).isActive());
    EXPECT_EQ(tiles_test::placeholderText(p), "Загружаем устройства…");
    EXPECT_EQ(Access::statusLabel(p)->text(), "Сеть: оффлайн");
    // The placeholder takes one row and all three columns, and its row gets the stretch so that it
    // fills the free height.
    int row, column, rows, columns;
    Access::grid(p)->getItemPosition(0, &row, &column, &rows, &columns);
    EXPECT_EQ(QList<int>({row, column, rows, columns}), QList<int>({0, 0, 1, 3}));
    EXPECT_EQ(Access::grid(p)->rowStretch(0), 1);

    // An empty list counts as an answer too: it changes the placeholder from loading to nothing
    // found.
    s.show({});
    EXPECT_TRUE(Access::listReceived(p));
    EXPECT_EQ(tiles_test::placeholderText(p), "Устройства не найдены");

    p.toggle();
    EXPECT_FALSE(Access::shown(p));
    EXPECT_FALSE(p.isVisible());
    EXPECT_FALSE(Access::refreshTimer(p).isActive());
    // A list that arrives while hidden is kept but not drawn.
    s.show({device(0x020000000001, "A", true)});
    EXPECT_EQ(Access::devices(p).size(), 1);
    EXPECT_EQ(tiles_test::placeholderText(p), "Устройства не найдены");
    // Showing the panel again draws the list kept while it was hidden; onDevices is not called a
    // second time.
    p.toggle();
    ShownPanel::settle();
    EXPECT_EQ(tiles_test::tiles(p).size(), 1u);
    EXPECT_EQ(Access::statusLabel(p)->text(), "Устройств: 1 — список обновляется автоматически");
    // The stretch given to the placeholder's row must be taken back once tiles are drawn, or the
    // first row of tiles would claim the spare height.
    EXPECT_EQ(Access::grid(p)->rowStretch(0), 0);

    // Hiding twice must leave the panel hidden, whereas a second toggle would bring it back.
    p.forceHide();
    p.forceHide();
    EXPECT_FALSE(Access::shown(p));
    EXPECT_FALSE(Access::refreshTimer(p).isActive());
}

// The order of the tiles and their state lines, with no link started (the
// station's own id is 0, so every other busy board is busy elsewhere).
TEST(TilesOverlay, OrderAndStates) {
    // The expected texts depend on this: if the shared link had the id 7, board S in the first
    // case would count as controlled by this station instead of view only.
    ASSERT_EQ(OrvixLink::instance()->ownMac(), 0u);
    // Free boards come first, then busy ones, then offline ones, with names deciding inside a
    // group. In the first case P is offline, Q and S are busy and R is free, which gives R, Q, S,
    // P. A board with an empty name is titled "Remote". Being offline outranks being busy, so Z is
    // listed last even though its busy id is 9.
    const struct {
        const char* name;
        QList<OrvDevice> given;
        QStringList titles;
        QStringList states;
    } cases[] = {
        {"groups",
         {device(1, "P", false), device(2, "Q", true, 0x0200000000ff), device(3, "R", true), device(4, "S", true, 7)},
         {"R", "Q", "S", "P"},
         {"●  в сети", "●  только просмотр", "●  только просмотр", "●  оффлайн"}},
        {"names within a group",
         {device(1, "b", true), device(2, "a", true), device(3, "", true), device(4, "Борт", true)},
         {"Remote", "a", "b", "Борт"},
         {"●  в сети", "●  в сети", "●  в сети", "●  в сети"}},
        {"offline whatever busy says",
         {device(1, "Z", false, 9), device(2, "Y", true, 9), device(3, "X", false)},
         {"Y", "X", "Z"},
         {"●  только просмотр", "●  оффлайн", "●  оффлайн"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh panel, so no tiles or stored devices carry over from the one
        // before.
        ShownPanel s;
        s.show(c.given);
        QStringList titles, states;
        for (const TileView& t : tiles_test::tiles(s.panel)) {
            titles.append(t.title());
            states.append(t.state());
        }
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(states, c.states);
        // The stored list keeps its arrival order.
        EXPECT_EQ(Access::devices(s.panel).first().mac, c.given.first().mac);
    }
}

// The ages sit on both sides of each change of unit and are rounded down: 3599 s is 59 minutes,
// 3600 s is 1 hour, 86399 s is 23 hours and 86400 s is 1 day. A last-seen time of 0 means unknown
// and adds no age, and one in the future reads as just now instead of giving a negative age.
TEST(TilesOverlay, StateColoursAndOfflineAges) {
    const struct {
        OrvDevice d;
        const char* state;
        const char* colour;
    } cases[] = {
        {device(1, "free", true), "●  в сети", "#5fbf68"},
        {device(2, "busy", true, 5), "●  только просмотр", "#d9a94a"},
        {device(3, "never", false, 0, "", 0), "●  оффлайн", "#6b6b6b"},
        {device(4, "59", false, 0, "", kNow - 59), "●  оффлайн · был только что", "#6b6b6b"},
        {device(5, "60", false, 0, "", kNow - 60), "●  оффлайн · был 1 мин назад", "#6b6b6b"},
        {device(6, "3599", false, 0, "", kNow - 3599), "●  оффлайн · был 59 мин назад", "#6b6b6b"},
        {device(7, "3600", false, 0, "", kNow - 3600), "●  оффлайн · был 1 ч назад", "#6b6b6b"},
        {device(8, "86399", false, 0, "", kNow - 86399), "●  оффлайн · был 23 ч назад", "#6b6b6b"},
        {device(9, "86400", false, 0, "", kNow - 86400), "●  оффлайн · был 1 дн назад", "#6b6b6b"},
        {device(10, "future", false, 0, "", kNow + 500), "●  оффлайн · был только что", "#6b6b6b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d.name.toStdString());
        ShownPanel s;
        s.show({c.d});
        const auto tiles = tiles_test::tiles(s.panel);
        ASSERT_EQ(tiles.size(), 1u);
        EXPECT_EQ(tiles[0].state(), c.state);
        EXPECT_EQ(tiles[0].line(1)->styleSheet(),
                  QStringLiteral("color: %1; font-size: 13px; background: transparent;").arg(c.colour));
        // Only offline tiles carry an opacity effect; an online tile has none at all, rather than
        // one set to full opacity.
        const auto* dim = qobject_cast<QGraphicsOpacityEffect*>(tiles[0].frame->graphicsEffect());
        EXPECT_EQ(dim != nullptr, !c.d.online);
        if (dim) {
            EXPECT_DOUBLE_EQ(dim->opacity(), 0.55);
        }
    }
}

TEST(TilesOverlay, SevenTilesFillRowsOfThree) {
    ShownPanel s;
    QList<OrvDevice> list;
    // The numbers are single digits, so sorting by name keeps them in counting order and tile i
    // can be looked up by its index.
    for (int i = 0; i < 7; ++i) list.append(device(0x0200000000a0 + i, QStringLiteral("Борт %1").arg(i), true));
    s.show(list);
    QGridLayout* grid = Access::grid(s.panel);
    for (int i = 0; i < 7; ++i) {
        QLayoutItem* item = grid->itemAtPosition(i / 3, i % 3);
        ASSERT_NE(item, nullptr) << i;
        EXPECT_EQ(tiles_test::TileView{qobject_cast<QFrame*>(item->widget())}.title(), QStringLiteral("Борт %1").arg(i));
    }
    // Seven tiles fill rows 0 and 1 and put the last one at row 2, column 0, so the next cell must
    // be empty.
    EXPECT_EQ(grid->itemAtPosition(2, 1), nullptr);
    EXPECT_EQ(Access::statusLabel(s.panel)->text(), "Устройств: 7 — список обновляется автоматически");
}

// The serial and MAC lines, the settings button, and text from outside
// shown as it is.
TEST(TilesOverlay, TileLines) {
    ShownPanel s;
    s.show({device(0xa1b2c3d4e5f6, "<b>Ровер</b> &amp;", true, 0, "SN-<i>42</i>"), device(0x020000000002, "Без серийника", true)});
    const auto tiles = tiles_test::tiles(s.panel);
    ASSERT_EQ(tiles.size(), 2u);
    // The tiles are told apart by title, so this test does not depend on how a name starting with
    // "<" sorts against a Cyrillic one.
    const TileView& withSerial = tiles[1].title() == "Без серийника" ? tiles[0] : tiles[1];
    const TileView& without = tiles[1].title() == "Без серийника" ? tiles[1] : tiles[0];

    // The lines are title, state, serial and MAC. A board without a serial has no serial line, so
    // its MAC moves up from index 3 to index 2.
    ASSERT_EQ(withSerial.lineCount(), 4);
    EXPECT_EQ(withSerial.title(), "<b>Ровер</b> &amp;");
    EXPECT_EQ(withSerial.line(2)->text(), "SN: SN-<i>42</i>");
    EXPECT_EQ(withSerial.line(3)->text(), "a1:b2:c3:d4:e5:f6");
    // A QLabel left to detect the format itself would render the tags in a name or serial as
    // markup; plain text shows them literally.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(withSerial.line(i)->textFormat(), Qt::PlainText) << i;
    for (int i : {2, 3}) {
        EXPECT_EQ(withSerial.line(i)->toolTip(), "Нажмите, чтобы скопировать");
        EXPECT_EQ(withSerial.line(i)->cursor().shape(), Qt::PointingHandCursor);
    }
    ASSERT_EQ(without.lineCount(), 3);
    EXPECT_EQ(without.line(2)->text(), "02:00:00:00:00:02");

    const TileView& t = withSerial;
    EXPECT_EQ(t.frame->size(), QSize(282, 158));
    EXPECT_EQ(t.frame->focusPolicy(), Qt::StrongFocus);
    EXPECT_TRUE(t.frame->testAttribute(Qt::WA_Hover));
    EXPECT_EQ(t.frame->layout()->contentsMargins(), QMargins(18, 14, 18, 14));
    EXPECT_EQ(t.frame->layout()->spacing(), 5);
    QPushButton* gear = t.gear();
    ASSERT_NE(gear, nullptr);
    EXPECT_EQ(gear->text(), "⚙");
    // The button is placed by coordinates: its right edge is at 240 + 30 = 270, which leaves 12 of
    // the tile's 282 pixels, the same gap as at the top.
    EXPECT_EQ(gear->geometry(), QRect(240, 12, 30, 30));
}

// What each input on a tile emits, and what lands on the clipboard.
TEST(TilesOverlay, ClicksKeysAndClipboard) {
    enum class Input { LeftOnTile, RightOnTile, LeftOnSerial, RightOnSerial, LeftOnMac, Gear, Key };
    // A left click on the serial or MAC does two things: it copies the text and still picks the
    // board. The settings button must not pick the board as well.
    const struct {
        const char* name;
        Input input;
        Qt::Key key;
        bool chosen;
        bool settings;
        QString clipboard;
    } cases[] = {
        {"left click", Input::LeftOnTile, Qt::Key_unknown, true, false, ""},
        {"right click", Input::RightOnTile, Qt::Key_unknown, false, false, ""},
        {"left on serial", Input::LeftOnSerial, Qt::Key_unknown, true, false, "SER-7"},
        {"right on serial", Input::RightOnSerial, Qt::Key_unknown, false, false, ""},
        {"left on MAC", Input::LeftOnMac, Qt::Key_unknown, true, false, "02:00:00:00:00:77"},
        {"gear", Input::Gear, Qt::Key_unknown, false, true, ""},
        {"return", Input::Key, Qt::Key_Return, true, false, ""},
        {"enter", Input::Key, Qt::Key_Enter, true, false, ""},
        {"space", Input::Key, Qt::Key_Space, true, false, ""},
        {"other key", Input::Key, Qt::Key_A, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clipboard is shared by the whole process. Without this reset, "SER-7" from the left
        // click on the serial would still be there when the right click expects nothing.
        QGuiApplication::clipboard()->setText(QString());
        ShownPanel s;
        // The board is offline on purpose, which shows that such a tile still reacts to picks,
        // settings and copying.
        s.show({device(0x020000000077, "Offline", false, 0, "SER-7")});
        const TileView t = tiles_test::tiles(s.panel).at(0);
        QSignalSpy chosen(&s.panel, &TilesOverlay::deviceChosen);
        QSignalSpy settings(&s.panel, &TilesOverlay::settingsRequested);
        switch (c.input) {
        // This point lies in the empty lower part of the tile, away from the labels and the
        // settings button, so the tile itself gets the click.
        case Input::LeftOnTile: QTest::mouseClick(t.frame, Qt::LeftButton, {}, QPoint(140, 140)); break;
        case Input::RightOnTile: QTest::mouseClick(t.frame, Qt::RightButton, {}, QPoint(140, 140)); break;
        case Input::LeftOnSerial: QTest::mouseClick(t.line(2), Qt::LeftButton); break;
        case Input::RightOnSerial: QTest::mouseClick(t.line(2), Qt::RightButton); break;
        case Input::LeftOnMac: QTest::mouseClick(t.line(3), Qt::LeftButton); break;
        case Input::Gear: QTest::mouseClick(t.gear(), Qt::LeftButton); break;
        case Input::Key:
            t.frame->setFocus();
            QTest::keyClick(t.frame, c.key);
            break;
        }
        // Nothing is emitted from inside the tile's own handler.
        EXPECT_EQ(chosen.count(), 0);
        EXPECT_EQ(settings.count(), 0);
        // The signals are queued and arrive only now. The exact counts below also catch a click on
        // a label that picks the board twice, once for the label and once for the tile.
        QCoreApplication::processEvents();
        ASSERT_EQ(chosen.count(), c.chosen ? 1 : 0);
        ASSERT_EQ(settings.count(), c.settings ? 1 : 0);
        if (c.chosen) {
            EXPECT_EQ(chosen[0][0].toULongLong(), 0x020000000077u);
        }
        if (c.settings) {
            EXPECT_EQ(settings[0][0].toULongLong(), 0x020000000077u);
        }
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
    }
}

// A receiver that redraws the panel on a tile's click releases that tile;
// the tile's handler has returned by then, and the tile goes safely.
TEST(TilesOverlay, RedrawFromAClickReleasesTheTileSafely) {
    ShownPanel s;
    s.show({device(0x020000000031, "A", true), device(0x020000000032, "B", true)});
    // A QPointer turns null when its object is destroyed, which is how the test can tell later
    // that the tile is really gone.
    QPointer<QFrame> clicked = tiles_test::tiles(s.panel).at(0).frame;
    QList<quint64> picks;
    // The receiver replaces the list and forces the deferred deletion while the signal is still
    // being delivered. Were the signal emitted directly from the tile's mouse handler, the tile
    // would be destroyed underneath that handler.
    QObject::connect(&s.panel, &TilesOverlay::deviceChosen, &s.panel, [&](quint64 mac) {
        picks.append(mac);
        s.panel.onDevices({device(0x020000000033, "C", true)});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(100, 100));
    // The pick is queued, so the event loop has to run. The wait ends with the first pick; ten
    // seconds is only the upper limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picks.isEmpty(); }, 10000));
    EXPECT_EQ(picks, QList<quint64>{0x020000000031});
    EXPECT_TRUE(clicked.isNull());
    ASSERT_EQ(tiles_test::tiles(s.panel).size(), 1u);
    EXPECT_EQ(tiles_test::tiles(s.panel)[0].title(), "C");
}

TEST(TilesOverlay, ConnectByIpHidesBeforeItAsks) {
    ShownPanel s;
    bool hiddenFirst = false;
    int asked = 0;
    // The state is recorded inside the receiver, because a check after click() could not tell
    // whether the panel was hidden before or after the signal.
    QObject::connect(&s.panel, &TilesOverlay::wantDirect, [&] {
        ++asked;
        hiddenFirst = !Access::shown(s.panel) && !s.panel.isVisible() && !Access::refreshTimer(s.panel).isActive();
    });
    tiles_test::headerButton(s.panel, "Подключение по IP...")->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(hiddenFirst);
}

TEST(TilesOverlay, RefreshButtonRestsForTwoSeconds) {
    ShownPanel s;
    QPushButton* refresh = tiles_test::headerButton(s.panel, "Обновить");
    QSignalSpy clicked(refresh, &QPushButton::clicked);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_FALSE(refresh->isEnabled());
    // Qt does not let a disabled button emit clicked, so the second press must leave the count at
    // 1.
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    // The wait ends as soon as the button is enabled again; the long limit only leaves room for a
    // slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return refresh->isEnabled(); }, 20000));
}

// The panel's rounded dark card, a tile's fill (plain, hovered) and its
// state-coloured edge, and an offline tile drawn at 0.55 over the panel.
TEST(TilesOverlay, Painting) {
    ShownPanel s;
    s.show({device(0x020000000041, "Free", true), device(0x020000000042, "Gone", false)});
    const auto tiles = tiles_test::tiles(s.panel);
    ASSERT_EQ(tiles.size(), 2u);
    // Takes a new picture on each call, so a reading made after the hover event shows the
    // repainted tile. The point is given in the widget's own coordinates and mapped to the
    // backdrop's.
    auto at = [&](QWidget* w, QPoint p) {
        const QImage img = s.backdrop.picture();
        return img.pixel(w->mapTo(&s.backdrop, p));
    };
    const QColor panelFill(30, 34, 44);
    // At x = 10 the point is inside the 28-pixel left margin, where no tile can cover the panel's
    // own fill.
    EXPECT_TRUE(near(at(&s.panel, QPoint(10, 300)), panelFill, 3));
    // The corners outside the rounded rectangle stay the backdrop's.
    EXPECT_TRUE(isDark(at(&s.panel, QPoint(0, 0)), 12));

    QFrame* free = tiles[0].frame;
    EXPECT_TRUE(near(at(free, QPoint(141, 140)), QColor(35, 40, 52), 3));
    // The left edge carries the green state colour.
    const QRgb edge = at(free, QPoint(1, 79));
    // The edge is compared by its green excess, since a thin line's pixels may blend with the
    // fill. The pure state colour #5fbf68 has green 191 and red 95, a difference of 96, so 40
    // leaves room for blending.
    EXPECT_GT(qGreen(edge), qRed(edge) + 40);
    // The enter event is sent by hand, so the hovered look does not depend on where the real mouse
    // pointer is.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QCoreApplication::sendEvent(free, &enter);
    EXPECT_TRUE(near(at(free, QPoint(141, 140)), QColor(48, 54, 69), 3));

    QFrame* gone = tiles[1].frame;
    // The plain tile fill (35, 40, 52) at 0.55 over the panel's (30, 34, 44) at 0.45 gives 32.75,
    // 37.3 and 48.4, rounded to (33, 37, 48).
    const QColor dimmed(qRound(0.55 * 35 + 0.45 * 30), qRound(0.55 * 40 + 0.45 * 34), qRound(0.55 * 52 + 0.45 * 44));
    EXPECT_TRUE(near(at(gone, QPoint(141, 140)), dimmed, 4));
}

}  // namespace
