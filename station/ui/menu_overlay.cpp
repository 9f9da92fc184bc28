/*
 * Builds a column of outlined text lines and shows or hides it on demand. The constructor adds the
 * fixed lines once and leaves the panel hidden. toggle() and forceHide() change the visibility
 * together with shown_, which is what isShown() reports, so showing the widget directly would put
 * the two out of step. setSshPort() adds, rewrites or removes one further line and fits the panel
 * to its contents again.
 */
#include "station/ui/menu_overlay.h"

#include <QColor>
#include <QStringList>
#include <QVBoxLayout>

#include "station/ui/outlined_label.h"

MenuOverlay::MenuOverlay(bool vision, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 20, 30, 20);
    column->setSpacing(10);

    auto* title = new OutlinedLabel(QStringLiteral("Быстрые клавиши:"), this);
    title->setFontSize(26);
    title->setFixedHeight(36);
    title->setAlignment(Qt::AlignLeft);
    column->addWidget(title);

    QStringList lines{
        QStringLiteral("N — подключиться к другому устройству"),
        QStringLiteral("G — переподключиться"),
        QStringLiteral("F — развернуть на весь экран"),
        QStringLiteral("R — запись видеопотока"),
    };
    if (vision) {
        lines << QStringLiteral("M — машинное зрение") << QStringLiteral("L — детекция на борту");
    }
    lines << QStringLiteral("V — меню быстрых клавиш") << QStringLiteral("U — проверка обновлений")
          << QStringLiteral("ESC — закрыть программу");
    for (const QString& text : lines) {
        auto* line = new OutlinedLabel(text, this);
        line->setTextColor(QColor(200, 200, 200));
        line->setFontSize(18);
        line->setFixedHeight(30);
        line->setAlignment(Qt::AlignLeft);
        column->addWidget(line);
    }
    hide();
}

// Can be called repeatedly with any port: the label is created on first need and then reused, so
// going from 0 to a real port changes just its text and colour.
void MenuOverlay::setSshPort(int port) {
    if (port < 0) {
        // Deleting the label also takes it out of the layout, and deleting null does nothing, so a
        // second negative port is harmless. The pointer must be cleared because sshLine() and the
        // next call test it.
        delete sshLine_;
        sshLine_ = nullptr;
        adjustSize();
        return;
    }
    if (sshLine_ == nullptr) {
        sshLine_ = new OutlinedLabel(QString(), this);
        sshLine_->setFontSize(18);
        sshLine_->setFixedHeight(30);
        sshLine_->setAlignment(Qt::AlignLeft);
        layout()->addWidget(sshLine_);
    }
    if (port == 0) {
        sshLine_->setText(QStringLiteral("SSH-туннель не запущен: порты заняты другой программой"));
        sshLine_->setTextColor(QColor(229, 83, 75));
    } else {
        sshLine_->setText(QStringLiteral("SSH-туннель — 127.0.0.1:%1").arg(port));
        sshLine_->setTextColor(QColor(200, 200, 200));
    }
    adjustSize();
}

QString MenuOverlay::sshLine() const { return sshLine_ != nullptr ? sshLine_->text() : QString(); }

void MenuOverlay::toggle() {
    shown_ = !shown_;
    if (shown_) {
        show();
        raise();
    } else {
        hide();
    }
}

void MenuOverlay::forceHide() {
    shown_ = false;
    hide();
}
