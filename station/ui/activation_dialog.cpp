#include "station/ui/activation_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

ActivationDialog::ActivationDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Tarvex.Velto — Подключение"));
    setFixedSize(460, 190);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 20);
    column->setSpacing(14);

    auto* heading = new QLabel(QStringLiteral("Введите ключ подключения"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    heading->setAlignment(Qt::AlignCenter);

    keyEdit = new QLineEdit(this);
    keyEdit->setPlaceholderText(QStringLiteral("Ключ подключения"));
    keyEdit->setAlignment(Qt::AlignCenter);
    keyEdit->setStyleSheet(
        QStringLiteral("font-size: 15px; padding: 10px; border: 1px solid #888; border-radius: 8px;"));
    // The network key admits anyone to the network: never on screen in the
    // clear, and kept away from input-method history.
    keyEdit->setEchoMode(QLineEdit::Password);
    keyEdit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Подключиться"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    column->addWidget(heading);
    column->addWidget(keyEdit);
    column->addWidget(buttons);
    keyEdit->setFocus();
}
