// The treatment every message box of the station gets before it is shown.
#pragma once

#include <QMessageBox>

class QString;
class QWidget;

// Gives the box's OK, Yes, No, Cancel and Save buttons their Russian
// captions (other buttons keep Qt's), shows its text as plain text (error
// details and versions from outside must not be read as markup), sizes it
// to its contents and centres it on the primary screen's available area
// when there is a primary screen.
void ruButtons(QMessageBox& box);

// Runs a one-button (OK) notice or warning box over the parent and waits
// for it, as Qt's static boxes do (Qt's own button caption, centred on the
// parent), but with its text always shown as plain text: board replies and
// error details from outside must not be read as markup.
void plainNotice(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

// Runs a one-button (OK) box over the parent and waits for it, passed
// through ruButtons (Russian caption, centred on the primary screen).
void ruNotice(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
