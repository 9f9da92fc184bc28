// The frame the station's small text-entry dialogs share: a fixed-size
// modal window with one column of widgets, a bold heading and a rounded
// entry field. Private to the dialogs unit.
#pragma once

#include <QString>

class QDialog;
class QLabel;
class QLineEdit;
class QSize;
class QVBoxLayout;
class QWidget;

// Gives the dialog its title, fixed size and modality, and returns the
// column (margins 28, 24, 28, 20; spacing 14) to fill from top to bottom.
QVBoxLayout* frameDialog(QDialog* dialog, const QString& title, const QSize& size);

// A centred plain-text label with the given style sheet.
QLabel* centredLabel(const QString& text, const QString& style, QWidget* parent);

// The bold 18-pixel heading of a dialog.
QLabel* dialogHeading(const QString& text, QWidget* parent);

// An empty, centred entry field with the placeholder: 15-pixel text,
// padding 10 and a thin rounded grey border.
QLineEdit* dialogField(const QString& placeholder, QWidget* parent);
