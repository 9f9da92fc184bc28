// The look the whole application shares: the dark style sheet of its
// dialogs and message boxes, and the font its texts are measured in.
#pragma once

#include <QString>

class QApplication;

// The application style sheet: dark dialogs, message boxes, fields,
// buttons, scroll bars and tool tips.
QString applicationStyleSheet();

// Makes the first available of the fonts whose widths the fixed label
// sizes allow (Liberation Sans, then DejaVu Sans Condensed) the
// application's font, keeping its size; returns the family in use.
QString chooseApplicationFont(QApplication& app);
