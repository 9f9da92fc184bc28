// The key entry dialog driven from the keyboard and the mouse: what it
// returns for each way of closing it, and that the key never shows.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include "station/ui/activation_dialog.h"
#include "tests/station/ui/dialog_checks.h"

namespace {

// Finds a button by its standard role through the dialog's button box, so the tests need no member
// of the dialog for it. The dialog has to own a QDialogButtonBox that holds that role, since both
// lookups give null otherwise.
QPushButton* buttonOf(ActivationDialog& d, QDialogButtonBox::StandardButton which) {
    return d.findChild<QDialogButtonBox*>()->button(which);
}

TEST(ActivationDialog, Layout) {
    ActivationDialog d(nullptr);
    expectDialogFrame(d, "Tarvex.Velto — Подключение", QSize(460, 190), 3);
    // Repeated as an ASSERT: a failure inside expectDialogFrame ends only that helper, and the
    // itemAt calls below need the rows to be there.
    ASSERT_EQ(d.layout()->count(), 3);

    const auto* heading = qobject_cast<QLabel*>(d.layout()->itemAt(0)->widget());
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Введите ключ подключения");
    EXPECT_EQ(heading->alignment(), Qt::AlignCenter);
    EXPECT_EQ(heading->styleSheet(), "font-size: 18px; font-weight: bold;");
    EXPECT_EQ(d.layout()->itemAt(1)->widget(), d.keyEdit);
    EXPECT_EQ(d.keyEdit->placeholderText(), "Ключ подключения");
    EXPECT_EQ(d.keyEdit->alignment(), Qt::AlignCenter);
    EXPECT_EQ(d.keyEdit->styleSheet(), "font-size: 15px; padding: 10px; border: 1px solid #888; border-radius: 8px;");
    // 32767 is QLineEdit's default limit. With no validator and no input mask either, the field
    // takes any text, which the "not a key" case of ClosingWays relies on.
    EXPECT_EQ(d.keyEdit->maxLength(), 32767);
    EXPECT_EQ(d.keyEdit->validator(), nullptr);
    EXPECT_TRUE(d.keyEdit->inputMask().isEmpty());
    EXPECT_EQ(buttonOf(d, QDialogButtonBox::Ok)->text(), "Подключиться");
    EXPECT_EQ(buttonOf(d, QDialogButtonBox::Cancel)->text(), "Отмена");

    d.show();
    // A widget has the keyboard focus only in an active window, so the focus check has to wait for
    // the activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 30000));
    EXPECT_TRUE(d.keyEdit->hasFocus());
}

TEST(ActivationDialog, ClosingWays) {
    enum class Close { Enter, Return, OkClick, Escape, CancelClick };
    const struct {
        const char* name;
        QString typed;
        Close close;
        bool accepted;
    } cases[] = {
        {"enter", "0123456789abcdef01", Close::Enter, true},
        {"return with blanks kept", "  0123456789ABCDEF01 ", Close::Return, true},
        {"empty accepted as empty", "", Close::OkClick, true},
        {"not checked here", "not a key", Close::OkClick, true},
        {"escape", "0123456789abcdef01", Close::Escape, false},
        {"cancel", "0123456789abcdef01", Close::CancelClick, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationDialog d(nullptr);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 30000));
        // The spy has to be attached before the keys are sent, or a close they cause would go
        // uncounted.
        QSignalSpy finished(&d, &QDialog::finished);
        QTest::keyClicks(d.keyEdit, c.typed);
        switch (c.close) {
        case Close::Enter: QTest::keyClick(d.keyEdit, Qt::Key_Enter); break;
        case Close::Return: QTest::keyClick(d.keyEdit, Qt::Key_Return); break;
        case Close::OkClick: QTest::mouseClick(buttonOf(d, QDialogButtonBox::Ok), Qt::LeftButton); break;
        case Close::Escape: QTest::keyClick(d.keyEdit, Qt::Key_Escape); break;
        case Close::CancelClick: QTest::mouseClick(buttonOf(d, QDialogButtonBox::Cancel), Qt::LeftButton); break;
        }
        // A dialog's result starts out as Rejected, so the result alone can't tell a cancelled
        // dialog from one that ignored the key. Exactly one finished signal shows that it closed,
        // and closed once.
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(d.result(), c.accepted ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_FALSE(d.isVisible());
        // The text outlives the close and comes back unchanged, blanks and capitals included, even
        // after a cancel.
        EXPECT_EQ(d.keyEdit->text(), c.typed);
    }
}

// The key is a secret: masked on screen, so two keys of one length look
// the same, and it cannot be copied out of the field.
TEST(ActivationDialog, KeyIsMasked) {
    ActivationDialog d(nullptr);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 30000));
    EXPECT_EQ(d.keyEdit->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(d.keyEdit->inputMethodHints() & Qt::ImhSensitiveData);

    // Types the key into the emptied field and returns a picture of the field as drawn.
    auto fieldWith = [&](const QString& key) {
        d.keyEdit->clear();
        QTest::keyClicks(d.keyEdit, key);
        return d.keyEdit->grab().toImage();
    };
    const QImage empty = fieldWith("");
    const QImage a = fieldWith("0123456789abcdef01");
    const QImage b = fieldWith("fedcba9876543210ff");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, empty);
    // 17 characters against the 18 of a and b: the picture does change with the length, so a and b
    // being equal isn't just a field that draws nothing.
    EXPECT_NE(a, fieldWith("0123456789abcdef0"));

    // The field now holds the 17-character key of the last picture, which begins with these ten
    // digits.
    EXPECT_FALSE(d.keyEdit->displayText().contains("0123456789"));
    QGuiApplication::clipboard()->setText("before");
    // Without a selection a copy does nothing at all, and the clipboard check would prove nothing.
    d.keyEdit->selectAll();
    d.keyEdit->copy();
    QTest::keySequence(d.keyEdit, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

}  // namespace
