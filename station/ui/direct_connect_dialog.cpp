/*
 * Asks for a board address and lets the dialog accept only when the text passes isValidIp. Each
 * edit runs validateInput, which switches the connect button. The button and Enter both lead to
 * connectDevice, which tests the same trimmed text again, then either stores it in ipAddress and
 * accepts or calls showError and stays open.
 */
#include "station/ui/direct_connect_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "station/ui/dialog_frame.h"

namespace {

// Four dot-separated numbers 0..255, each as the toolkit's base-10
// conversion reads it (blanks around it and a sign allowed).
bool isValidIp(const QString& text) {
    // Empty parts must count: "1..2.3.4" splits into five and fails, while skipping the empty one
    // would leave four good numbers.
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        // An empty part or "1a" clears ok; "256" converts but is out of range.
        if (!ok || value < 0 || value > 255) return false;
    }
    return true;
}

}  // namespace

DirectConnectDialog::DirectConnectDialog(QWidget* parent) : QDialog(parent) {
    QVBoxLayout* column = frameDialog(this, QStringLiteral("Подключение по IP"), QSize(460, 250));
    QLabel* heading = dialogHeading(QStringLiteral("Подключение по IP"), this);
    ipEdit_ = dialogField(QStringLiteral("192.168.1.50"), this);
    auto* hint = centredLabel(QStringLiteral("Адрес борта в локальной сети"), QStringLiteral("color: #888;"), this);
    errorLabel_ = centredLabel(QString(), QStringLiteral("color: #ff5566;"), this);

    auto* buttons = new QDialogButtonBox(this);
    connectButton_ = buttons->addButton(QStringLiteral("Подключить"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);

    column->addWidget(heading);
    column->addWidget(ipEdit_);
    column->addWidget(hint);
    column->addWidget(errorLabel_);
    column->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &DirectConnectDialog::connectDevice);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ipEdit_, &QLineEdit::textChanged, this, &DirectConnectDialog::validateInput);
    // Enter sends this even while the button is disabled, and that is how a bad address gets to
    // showError.
    connect(ipEdit_, &QLineEdit::returnPressed, this, &DirectConnectDialog::connectDevice);
    // The empty field has sent no textChanged yet, so the first state is set by hand;
    // connectButton_ must already exist.
    validateInput();
    ipEdit_->setFocus();
}

void DirectConnectDialog::validateInput() { connectButton_->setEnabled(isValidIp(ipEdit_->text().trimmed())); }

void DirectConnectDialog::connectDevice() {
    const QString text = ipEdit_->text().trimmed();
    if (!isValidIp(text)) {
        showError(QStringLiteral("Неверный IP"));
        return;
    }
    // Stored before accept, so that whoever reacts to the accepted signal finds the address in
    // place.
    ipAddress = text;
    accept();
}

void DirectConnectDialog::showError(const QString& message) {
    // This replaces the whole sheet from dialogField, so font, padding and radius are repeated
    // here.
    ipEdit_->setStyleSheet(QStringLiteral(
        "font-size: 15px; padding: 10px; border: 2px solid #ff5566; border-radius: 8px;"));
    ipEdit_->selectAll();
    ipEdit_->setFocus();
    errorLabel_->setText(message);
}
