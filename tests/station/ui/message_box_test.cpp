// The message-box treatment: Russian captions on the buttons a box has,
// Qt's own on the others, plain text, and the centring on the screen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>

#include <map>

#include "station/ui/message_box.h"

namespace {

using Buttons = QMessageBox::StandardButtons;

// What Qt itself writes on a button, before any treatment.
QString qtCaption(QMessageBox::StandardButton b) {
    QMessageBox plain(QMessageBox::NoIcon, "", "", b);
    return plain.button(b)->text();
}

TEST(RuButtons, Captions) {
    const struct {
        Buttons buttons;
        std::map<QMessageBox::StandardButton, QString> captions;  // empty text: Qt's own
    } cases[] = {
        {QMessageBox::Yes | QMessageBox::No, {{QMessageBox::Yes, "Да"}, {QMessageBox::No, "Нет"}}},
        {QMessageBox::Yes | QMessageBox::Cancel, {{QMessageBox::Yes, "Да"}, {QMessageBox::Cancel, "Отмена"}}},
        {QMessageBox::Ok, {{QMessageBox::Ok, QString::fromUtf16(u"\u041E\u041A")}}},
        {QMessageBox::Save | QMessageBox::Close | QMessageBox::Cancel,
         {{QMessageBox::Save, "Сохранить"}, {QMessageBox::Close, ""}, {QMessageBox::Cancel, "Отмена"}}},
        {QMessageBox::Apply | QMessageBox::Ok, {{QMessageBox::Apply, ""}, {QMessageBox::Ok, "ОК"}}},
    };
    for (const auto& c : cases) {
        QMessageBox box(QMessageBox::Question, "Вопрос", "Продолжить?", c.buttons);
        ruButtons(box);
        EXPECT_EQ(box.buttons().size(), int(c.captions.size()));
        for (const auto& [button, caption] : c.captions) {
            ASSERT_NE(box.button(button), nullptr);
            EXPECT_EQ(box.button(button)->text(), caption.isEmpty() ? qtCaption(button) : caption) << button;
        }
    }
    // The OK caption is written in Cyrillic letters, not Latin ones.
    QMessageBox ok(QMessageBox::Warning, "Подключение", "Неверный ключ подключения", QMessageBox::Ok);
    ruButtons(ok);
    EXPECT_EQ(ok.button(QMessageBox::Ok)->text().toUcs4(), (QList<uint>{0x41E, 0x41A}));
}

// Texts that carry outside details (error texts, versions) are shown as
// they are, never read as markup.
TEST(RuButtons, PlainText) {
    QMessageBox box(QMessageBox::Warning, "Подключение", "Не удалось подключиться: <b>bad</b> & <i>x</i>",
                    QMessageBox::Ok);
    ruButtons(box);
    EXPECT_EQ(box.textFormat(), Qt::PlainText);
    const auto* label = box.findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "Не удалось подключиться: <b>bad</b> & <i>x</i>");
}

// Centred on the primary screen's available area, with the offsets cut
// toward zero; a box larger than the area starts above and left of it.
TEST(RuButtons, CentredOnPrimaryScreen) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect a = screen->availableGeometry();
    const struct {
        const char* name;
        QSize minimum;  // zero: the box's own size
    } cases[] = {
        {"fits", {0, 0}},
        // Odd overhangs: the halves are cut toward zero, not rounded down.
        {"larger than the area", {a.width() + 401, a.height() + 303}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMessageBox box(QMessageBox::Information, "Доступно обновление", "Обновить борт сейчас?",
                        QMessageBox::Yes | QMessageBox::No);
        box.setMinimumSize(c.minimum);
        ruButtons(box);
        const QSize s = box.size();
        EXPECT_EQ(box.pos(), QPoint(a.x() + (a.width() - s.width()) / 2, a.y() + (a.height() - s.height()) / 2));
        if (!c.minimum.isEmpty()) {
            EXPECT_EQ(s, c.minimum);
            EXPECT_EQ(box.pos(), QPoint(a.x() - 200, a.y() - 151));
        }
    }
}

}  // namespace
