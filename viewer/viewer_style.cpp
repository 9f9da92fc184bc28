/*
 * Supplies the style sheet as one string: a dark base for widgets, then combo box and button
 * rules. Styles set on a single label override its colour and font size.
 */
#include "viewer/viewer_style.h"

QString viewerStyleSheet() {
    return QStringLiteral(
        "QWidget { background: #1c1c1e; color: #e8e8e8; font-size: 14px; }\n"
        "QComboBox, QPushButton { background: #2f2f33; border: 1px solid #45454b; border-radius: 6px;"
        " padding: 6px 12px; }\n"
        "QComboBox:hover, QPushButton:hover { background: #3a3a40; }\n"
        "QPushButton:pressed { background: #26262a; }\n"
        "QComboBox::drop-down { border: none; }\n"
        "QComboBox QAbstractItemView { background: #2f2f33; selection-background-color: #3a9bdc; }\n");
}
