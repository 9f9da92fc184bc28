/*
 * Finishes a message box that is already built, so its buttons must be added before the call;
 * captions and text format come first because they change the size, and the size must be final
 * before the box can be centred.
 */
#include "station/ui/message_box.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

void ruButtons(QMessageBox& box) {
    static const struct {
        QMessageBox::StandardButton button;
        const char16_t* caption;
    } kCaptions[] = {
        {QMessageBox::Ok, u"\u041E\u041A"},  // the Cyrillic letters O and K
        {QMessageBox::Yes, u"Да"},
        {QMessageBox::No, u"Нет"},
        {QMessageBox::Cancel, u"Отмена"},
        {QMessageBox::Save, u"Сохранить"},
    };
    for (const auto& c : kCaptions) {
        // button() returns null for a standard button the box does not have.
        if (QAbstractButton* b = box.button(c.button)) b->setText(QString::fromUtf16(c.caption));
    }
    box.setTextFormat(Qt::PlainText);
    box.adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect a = screen->availableGeometry();
        box.move(a.x() + (a.width() - box.width()) / 2, a.y() + (a.height() - box.height()) / 2);
    }
}
