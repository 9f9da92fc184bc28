// The key-help panel: its lines for both constructions, and the toggling.
#include <gtest/gtest.h>

#include <QLayout>

#include "station/ui/menu_overlay.h"
#include "station/ui/outlined_label.h"
#include "tests/station/ui/widget_render.h"

namespace {

// Checks the help panel through its OutlinedLabel children, relying on findChildren returning them
// in the order they were added. The first test compares the full list of lines with and without
// the vision entries. The second runs one menu through a chain of toggles and forced hides beside
// a sibling widget. The third changes the SSH port on one menu and follows its extra last line as
// it appears, changes and goes away.
TEST(MenuOverlay, Lines) {
    const QStringList common = {
        "N — подключиться к другому устройству", "G — переподключиться", "F — развернуть на весь экран",
        "R — запись видеопотока"};
    const QStringList vision = {"M — машинное зрение", "L — детекция на борту"};
    const QStringList tail = {"V — меню быстрых клавиш", "U — проверка обновлений", "ESC — закрыть программу"};
    for (bool withVision : {false, true}) {
        SCOPED_TRACE(withVision);
        MenuOverlay menu(withVision);
        EXPECT_TRUE(menu.isHidden());
        EXPECT_FALSE(menu.isShown());
        EXPECT_TRUE(menu.testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_EQ(menu.layout()->contentsMargins(), QMargins(30, 20, 30, 20));
        EXPECT_EQ(menu.layout()->spacing(), 10);

        const auto labels = menu.findChildren<OutlinedLabel*>();
        // One heading, four common lines and three tail lines make 8; the two vision lines make
        // 10.
        ASSERT_EQ(labels.size(), withVision ? 10 : 8);
        EXPECT_EQ(labels[0]->text(), "Быстрые клавиши:");
        EXPECT_EQ(labels[0]->fontSize(), 26);
        EXPECT_EQ(labels[0]->textColor(), QColor(255, 255, 255));
        EXPECT_EQ(labels[0]->height(), 36);

        const QStringList want = common + (withVision ? vision : QStringList()) + tail;
        for (int i = 0; i < want.size(); ++i) {
            // Index 0 is the heading, so the line for want[i] is labels[i + 1] and labels[i] is
            // the one above it.
            const OutlinedLabel* line = labels[i + 1];
            EXPECT_EQ(line->text(), want[i]);
            EXPECT_EQ(line->fontSize(), 18);
            EXPECT_EQ(line->textColor(), QColor(200, 200, 200));
            EXPECT_EQ(line->minimumHeight(), 30);
            EXPECT_EQ(line->maximumHeight(), 30);
            EXPECT_TRUE(line->alignment() & Qt::AlignLeft);
            // Laid out top to bottom in this order.
            EXPECT_GT(line->pos().y() + 1, labels[i]->pos().y()) << i;
        }
    }
}

TEST(MenuOverlay, ToggleAndForceHide) {
    Backdrop host(Qt::black, QSize(600, 500));
    auto* menu = new MenuOverlay(false);
    auto* sibling = new QWidget;
    host.hold(menu);
    host.hold(sibling);
    // Starts the sequence from hidden, whatever the host did when it took the menu.
    menu->hide();

    const struct {
        const char* step;
        void (MenuOverlay::*call)();
        bool shown;
    } steps[] = {
        {"toggle", &MenuOverlay::toggle, true},       {"toggle again", &MenuOverlay::toggle, false},
        {"toggle", &MenuOverlay::toggle, true},       {"force hide", &MenuOverlay::forceHide, false},
        {"force hide again", &MenuOverlay::forceHide, false}, {"toggle after force hide", &MenuOverlay::toggle, true},
    };
    // The steps share one menu, so each depends on the state left by the one before. Forced hiding
    // must also reset what toggle goes by, or the last toggle would hide again instead of showing.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        (menu->*s.call)();
        EXPECT_EQ(menu->isShown(), s.shown);
        // Qt reports a widget as visible only if its ancestors are shown too, so this also depends
        // on the host being on screen.
        EXPECT_EQ(menu->isVisible(), s.shown);
        // Shown means on top of its siblings.
        if (s.shown) {
            // Qt's raise() moves a widget to the end of its parent's child list, so being last
            // means being topmost.
            EXPECT_EQ(host.children().last(), menu);
        }
    }
}

// The last line says where ssh reaches the board through the station, or
// in red that the station has no port for it.
TEST(MenuOverlay, SshTunnelLine) {
    MenuOverlay menu(false);
    EXPECT_EQ(menu.sshLine(), QString());
    // The same menu takes all three ports in turn, so the red of port 0 has to give way to grey
    // again at port 22.
    const struct {
        int port;
        const char* text;
        QColor colour;
    } cases[] = {
        {2222, "SSH-туннель — 127.0.0.1:2222", QColor(200, 200, 200)},
        {0, "SSH-туннель не запущен: порты заняты другой программой", QColor(229, 83, 75)},
        {22, "SSH-туннель — 127.0.0.1:22", QColor(200, 200, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        menu.setSshPort(c.port);
        const auto labels = menu.findChildren<OutlinedLabel*>();
        // Eight fixed lines plus one: a further port change must not leave a second SSH line
        // behind.
        ASSERT_EQ(labels.size(), 9);
        EXPECT_EQ(labels.last()->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(menu.sshLine(), QString::fromUtf8(c.text));
        EXPECT_EQ(labels.last()->textColor(), c.colour);
        EXPECT_EQ(labels.last()->fontSize(), 18);
        // This test never shows the menu itself, so the new line must get its position without
        // waiting for that.
        EXPECT_GT(labels.last()->pos().y(), labels[labels.size() - 2]->pos().y());
    }
    menu.setSshPort(-1);
    EXPECT_EQ(menu.sshLine(), QString());
    // No event loop runs in between, so the label must be gone from the children at once; hiding
    // it or using deleteLater() would still leave 9.
    EXPECT_EQ(menu.findChildren<OutlinedLabel*>().size(), 8);
}

}  // namespace
