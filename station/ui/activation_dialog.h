// The modal dialog in which the operator types the overlay network key. It
// only collects the text; the caller trims it, checks it and stores it.
#pragma once

#include <QDialog>

class QLineEdit;

class ActivationDialog : public QDialog {
    Q_OBJECT
public:
    // 460 x 190, modal, focus in the key field. Enter or "Подключиться"
    // accepts, Esc or "Отмена" rejects.
    explicit ActivationDialog(QWidget* parent = nullptr);

    // The key field; its text, exactly as typed, is the dialog's result.
    // Masked on screen: the key is a secret.
    QLineEdit* keyEdit;
};
