/*
 * Builders for the parts the text-entry dialogs have in common; each widget is created with its
 * parent, so Qt deletes it together with the dialog.
 */
#include "station/ui/dialog_frame.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

QVBoxLayout* frameDialog(QDialog* dialog, const QString& title, const QSize& size) {
    dialog->setWindowTitle(title);
    dialog->setFixedSize(size);
    dialog->setModal(true);
    // Passing the dialog makes this its layout, so widgets added to the column later are placed
    // and resized by it.
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(28, 24, 28, 20);
    column->setSpacing(14);
    return column;
}

QLabel* centredLabel(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // QLabel guesses the format by default, and a text that looks like HTML would be rendered as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* dialogHeading(const QString& text, QWidget* parent) {
    return centredLabel(text, QStringLiteral("font-size: 18px; font-weight: bold;"), parent);
}

QLineEdit* dialogField(const QString& placeholder, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setAlignment(Qt::AlignCenter);
    field->setStyleSheet(
        QStringLiteral("font-size: 15px; padding: 10px; border: 1px solid #888; border-radius: 8px;"));
    return field;
}
