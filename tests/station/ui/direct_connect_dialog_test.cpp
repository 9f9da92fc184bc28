// The direct-connection dialog typed into: which addresses enable the
// button and are accepted, what is stored, and the error that stays.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "station/ui/direct_connect_dialog.h"
#include "tests/station/ui/dialog_checks.h"

namespace {

// The two styles differ only in the border, 1px grey against 2px red. They are compared as whole
// strings, so a change to the dialog's style has to be made here too.
const QString kNormalBorder = "font-size: 15px; padding: 10px; border: 1px solid #888; border-radius: 8px;";
const QString kErrorBorder = "font-size: 15px; padding: 10px; border: 2px solid #ff5566; border-radius: 8px;";

TEST(DirectConnectDialog, Layout) {
    DirectConnectDialog d(nullptr);
    expectDialogFrame(d, "Подключение по IP", QSize(460, 250), 5);
    ASSERT_EQ(d.layout()->count(), 5);
    const struct {
        int row;
        const char* text;
        const char* style;
    } labels[] = {
        {0, "Подключение по IP", "font-size: 18px; font-weight: bold;"},
        {2, "Адрес борта в локальной сети", "color: #888;"},
        {3, "", "color: #ff5566;"},
    };
    // Row 3 is the error label: it is in the layout from the start with empty text, so an error
    // appears without adding a row.
    for (const auto& l : labels) {
        const auto* label = qobject_cast<QLabel*>(d.layout()->itemAt(l.row)->widget());
        ASSERT_NE(label, nullptr) << l.row;
        EXPECT_EQ(label->text(), l.text);
        EXPECT_EQ(label->styleSheet(), l.style);
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    }
    EXPECT_EQ(d.layout()->itemAt(1)->widget(), d.ipEdit());
    EXPECT_EQ(d.layout()->itemAt(3)->widget(), d.errorLabel());
    EXPECT_TRUE(d.ipEdit()->text().isEmpty());
    EXPECT_FALSE(d.ipEdit()->placeholderText().isEmpty());
    EXPECT_EQ(d.ipEdit()->styleSheet(), kNormalBorder);
    EXPECT_EQ(d.connectButton()->text(), "Подключить");
    const auto* box = d.findChild<QDialogButtonBox*>();
    ASSERT_EQ(box->buttons().size(), 2);
    for (QAbstractButton* b : box->buttons()) {
        // The other button has no accessor, so it is known as the one in the box that isn't
        // connectButton().
        if (b != d.connectButton()) {
            EXPECT_EQ(b->text(), "Отмена");
        }
    }
    EXPECT_FALSE(d.connectButton()->isEnabled());
    EXPECT_TRUE(d.ipAddress.isEmpty());

    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 30000));
    EXPECT_TRUE(d.ipEdit()->hasFocus());
}

// Typed text, the button's state while it stands, and Enter.
TEST(DirectConnectDialog, Addresses) {
    const struct {
        QString typed;
        bool valid;
        QString stored;
    } cases[] = {
        {"1.2.3.4", true, "1.2.3.4"},
        {"  1.2.3.4  ", true, "1.2.3.4"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"010.1.1.1", true, "010.1.1.1"},
        {"192.168.001.020", true, "192.168.001.020"},
        {"+1.2.3.4", true, "+1.2.3.4"},
        {"1.2.3", false, ""},
        {"1.2.3.4.5", false, ""},
        {"1..2.3", false, ""},
        {"1.2.3.", false, ""},
        {"1.2.3.256", false, ""},
        {"-1.2.3.4", false, ""},
        {"1.2.3.4x", false, ""},
        {"1.2.3.0x4", false, ""},
        {"1.2.3.4 5", false, ""},
        {"99999999999.1.1.1", false, ""},
        {"a.b.c.d", false, ""},
        {"", false, ""},
        {"   ", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        DirectConnectDialog d(nullptr);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 30000));
        QSignalSpy finished(&d, &QDialog::finished);
        QTest::keyClicks(d.ipEdit(), c.typed);
        // The field itself keeps the blanks; only the stored address is trimmed.
        EXPECT_EQ(d.ipEdit()->text(), c.typed);
        EXPECT_EQ(d.connectButton()->isEnabled(), c.valid);
        // Return goes to the field, not to the button, so a bad address still gets its error while
        // the button is disabled.
        QTest::keyClick(d.ipEdit(), Qt::Key_Return);
        if (c.valid) {
            EXPECT_EQ(finished.count(), 1);
            EXPECT_EQ(d.result(), QDialog::Accepted);
            EXPECT_EQ(d.ipAddress, c.stored);
            EXPECT_TRUE(d.errorLabel()->text().isEmpty());
        } else {
            EXPECT_EQ(finished.count(), 0);
            EXPECT_TRUE(d.isVisible());
            EXPECT_TRUE(d.ipAddress.isEmpty());
            EXPECT_EQ(d.errorLabel()->text(), "Неверный IP");
            EXPECT_EQ(d.ipEdit()->styleSheet(), kErrorBorder);
            // The whole text is left selected, so the next typing replaces it;
            // ErrorStaysUntilClosed builds on this.
            EXPECT_EQ(d.ipEdit()->selectedText(), c.typed);
            EXPECT_TRUE(d.ipEdit()->hasFocus());
        }
    }
}

// The error stays while a valid address is typed over it; the button then
// accepts; the red border is drawn.
TEST(DirectConnectDialog, ErrorStaysUntilClosed) {
    DirectConnectDialog d(nullptr);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 30000));
    // Counts the field's pixels close to the error colour. #ff5566 is 255, 85, 102 and falls
    // within all the limits; the normal border's #888 is 136 in each channel and fails on red. The
    // limits are loose so that blended edge pixels can count too.
    auto redPixels = [&] {
        const QImage img = d.ipEdit()->grab().toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                n += (c.red() > 200 && c.green() < 130 && c.blue() > 60 && c.blue() < 150) ? 1 : 0;
            }
        return n;
    };
    // The zero before any error shows that nothing else in the field is counted as red.
    EXPECT_EQ(redPixels(), 0);

    QTest::keyClicks(d.ipEdit(), "10.0.0");
    QTest::keyClick(d.ipEdit(), Qt::Key_Enter);
    EXPECT_EQ(d.errorLabel()->text(), "Неверный IP");
    // The style string alone would not show that the border is really drawn. 100 is a low bar: a
    // 2px line reaches it in 50 pixels of length.
    EXPECT_GT(redPixels(), 100);

    // Typing replaces the selected text.
    QTest::keyClicks(d.ipEdit(), "10.0.0.7");
    // Had the old text not been selected, the field would now read "10.0.010.0.0.7".
    EXPECT_EQ(d.ipEdit()->text(), "10.0.0.7");
    // The button follows the text at each change, while the error label and the border keep the
    // outcome of the last attempt.
    EXPECT_TRUE(d.connectButton()->isEnabled());
    EXPECT_EQ(d.errorLabel()->text(), "Неверный IP");
    EXPECT_EQ(d.ipEdit()->styleSheet(), kErrorBorder);

    // The accepted signal comes only from an accepting close, so one count covers both the closing
    // and its result.
    QSignalSpy accepted(&d, &QDialog::accepted);
    QTest::mouseClick(d.connectButton(), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(d.ipAddress, "10.0.0.7");
}

// Both ways out start from a valid address, so an empty ipAddress afterwards shows that it is
// stored on accepting and not while typing.
TEST(DirectConnectDialog, Cancel) {
    for (bool byEscape : {false, true}) {
        DirectConnectDialog d(nullptr);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 30000));
        QTest::keyClicks(d.ipEdit(), "192.168.1.9");
        if (byEscape) {
            QTest::keyClick(d.ipEdit(), Qt::Key_Escape);
        } else {
            const auto* box = d.findChild<QDialogButtonBox*>();
            // Layout checks that the box holds two buttons, so this clicks just the cancel button.
            for (QAbstractButton* b : box->buttons())
                if (b != d.connectButton()) QTest::mouseClick(b, Qt::LeftButton);
        }
        EXPECT_EQ(d.result(), QDialog::Rejected);
        // The result is Rejected even before the dialog closes, so this is the check that shows it
        // did close.
        EXPECT_FALSE(d.isVisible());
        EXPECT_TRUE(d.ipAddress.isEmpty());
    }
}

}  // namespace
