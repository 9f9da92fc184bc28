// The modal dialog that asks for a board's IPv4 address on the local
// network, for a session without the overlay. It accepts only a dotted
// address of four numbers 0..255.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class DirectConnectDialog : public QDialog {
    Q_OBJECT
public:
    // 460 x 250, modal, focus in the address field, "Подключить" disabled
    // until the field holds a valid address.
    explicit DirectConnectDialog(QWidget* parent = nullptr);

    // The accepted address, trimmed, digits as typed; empty unless accepted.
    QString ipAddress;

    QLineEdit* ipEdit() const { return ipEdit_; }
    QPushButton* connectButton() const { return connectButton_; }
    QLabel* errorLabel() const { return errorLabel_; }

public slots:
    // Accepts with the trimmed address, or shows "Неверный IP" and stays.
    void connectDevice();
    // Enables "Подключить" exactly when the trimmed text is a valid address.
    void validateInput();

private:
    // Red border, text selected and focused for retyping, message shown;
    // stays until the dialog closes.
    void showError(const QString& message);

    QLineEdit* ipEdit_;
    QLabel* errorLabel_;
    QPushButton* connectButton_;
};
