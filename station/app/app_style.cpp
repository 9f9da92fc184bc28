/*
 * Supplies the application's shared look in two independent parts: a constant style sheet,
 * returned as text for the caller to apply, and a font choice that acts on the application object
 * directly. The font function tries a short list of families in order of preference and reports
 * the family in use.
 */
#include "station/app/app_style.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

QString applicationStyleSheet() {
    // Rules that start with QDialog reach only widgets inside dialogs, message boxes included
    // since QMessageBox derives from QDialog. The scroll bar and tool tip rules have no such
    // prefix and so apply wherever the sheet does. The combo box arrow is drawn without an image,
    // from borders: two transparent sides of 5px and a 6px top make a triangle 10px wide.
    return QStringLiteral(
        "QDialog, QMessageBox { background: #1e2129; color: #e6e6e6; }"
        "QDialog QLabel, QMessageBox QLabel { color: #e6e6e6; background: transparent; border: none; }"
        "QDialog QLineEdit, QDialog QTextEdit, QDialog QPlainTextEdit, QDialog QComboBox,"
        " QDialog QSpinBox, QDialog QDoubleSpinBox {"
        " background: #2a2e38; color: #e6e6e6; border: 1px solid #3a3f4c; border-radius: 6px;"
        " padding: 6px 8px; selection-background-color: #3d4452; }"
        "QDialog QLineEdit:focus, QDialog QComboBox:focus, QDialog QTextEdit:focus { border-color: #4a90d9; }"
        "QDialog QComboBox::drop-down { border: none; width: 26px; }"
        "QDialog QComboBox::down-arrow { image: none; border-left: 5px solid transparent;"
        " border-right: 5px solid transparent; border-top: 6px solid #9aa0aa; margin-right: 9px; }"
        "QDialog QComboBox QAbstractItemView { background: #2a2e38; color: #e6e6e6;"
        " selection-background-color: #3d4452; border: 1px solid #3a3f4c; outline: none; }"
        "QDialog QCheckBox, QDialog QRadioButton { color: #e6e6e6; background: transparent; border: none;"
        " spacing: 8px; }"
        "QDialog QPushButton { background: #343b48; color: #e6e6e6; border: none; border-radius: 6px;"
        " padding: 8px 16px; min-width: 84px; }"
        "QDialog QPushButton:hover { background: #414958; }"
        "QDialog QPushButton:disabled { color: #7a7f8a; }"
        "QDialog QDialogButtonBox QPushButton { min-width: 84px; }"
        "QDialog QScrollArea { border: none; background: transparent; }"
        "QScrollBar:vertical { background: #1e2129; width: 12px; margin: 0px; }"
        "QScrollBar::handle:vertical { background: #3a3f4c; border-radius: 6px; min-height: 30px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
        "QToolTip { background: #2a2e38; color: #e6e6e6; border: 1px solid #3a3f4c; padding: 4px; }");
}

QString chooseApplicationFont(QApplication& app) {
    // The status bar's fixed widths were made for a narrow UI font:
    // DejaVu Sans, the usual default here, is too wide for several texts.
    static const QStringList kFamilies = {QStringLiteral("Liberation Sans"),
                                          QStringLiteral("DejaVu Sans Condensed")};
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : kFamilies) {
        if (!installed.contains(family)) continue;
        // Starts from the current font so that only the family changes, and size and weight stay.
        QFont font = QApplication::font();
        font.setFamily(family);
        app.setFont(font);
        return family;
    }
    // Neither family is installed: the font is left alone and its own family is reported.
    return QApplication::font().family();
}
