/*
 * Builds the key window from the shared frame, heading and field helpers and ties the button box
 * to QDialog's own accept and reject; the text is not checked here, so an empty key accepts too.
 */
#include "station/ui/activation_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "station/ui/dialog_frame.h"

ActivationDialog::ActivationDialog(QWidget* parent) : QDialog(parent) {
    QVBoxLayout* column = frameDialog(this, QStringLiteral("Tarvex.Velto — Подключение"), QSize(460, 190));
    QLabel* heading = dialogHeading(QStringLiteral("Введите ключ подключения"), this);

    keyEdit = dialogField(QStringLiteral("Ключ подключения"), this);
    // The network key admits anyone to the network: never on screen in the
    // clear, and kept away from input-method history.
    keyEdit->setEchoMode(QLineEdit::Password);
    keyEdit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Only the captions change. The buttons keep their standard roles, and those decide whether
    // accepted or rejected fires.
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Подключиться"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    // Enter in the field ends here as well: the box makes its first accept-role button the default
    // when the dialog is shown.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    column->addWidget(heading);
    column->addWidget(keyEdit);
    column->addWidget(buttons);
    keyEdit->setFocus();
}
