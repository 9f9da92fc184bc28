// Answers the modal windows that a widget under test runs with exec (its
// message boxes, the key dialog) from inside their own event loops, as an
// operator would: it looks for a new active modal window every 10 ms, notes
// every message box it sees and runs the next queued action on the window,
// or answers a message box with its escape button (OK, No, Cancel) when no
// action is queued. Windows it does not know how to answer are left open.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QVariant>

#include <deque>
#include <functional>
#include <vector>

class ModalDriver {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        Qt::TextFormat format;
        // The captions of its buttons, left to right as Qt laid them out.
        QStringList buttons;
    };
    using Action = std::function<void(QWidget* modal)>;

    ModalDriver() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    // The next modal window gets this action instead of the default answer.
    void then(Action action) { actions_.push_back(std::move(action)); }
    // The next message box is answered with this button, or as by default
    // when it has no such button.
    void thenPress(QMessageBox::StandardButton which) {
        then([which](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr) return;
            if (QAbstractButton* b = box->button(which)) {
                b->click();
            } else {
                answer(box);
            }
        });
    }

    // Waits until at least n message boxes were seen.
    bool waitForBoxes(std::size_t n, int timeoutMs = 20000) {
        return QTest::qWaitFor([&] { return boxes.size() >= n; }, timeoutMs);
    }
    const Box& last() const { return boxes.back(); }

    std::vector<Box> boxes;

private:
    void poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr || !w->isVisible() || w->property(kSeen).toBool()) return;
        w->setProperty(kSeen, true);
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box != nullptr) {
            QStringList captions;
            for (QAbstractButton* b : box->buttons()) captions.append(b->text());
            boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->textFormat(), captions});
        }
        if (!actions_.empty()) {
            Action action = std::move(actions_.front());
            actions_.pop_front();
            action(w);
            return;
        }
        if (box != nullptr) answer(box);
    }

    static void answer(QMessageBox* box) {
        if (QAbstractButton* escape = box->escapeButton()) {
            escape->click();
        } else {
            box->reject();
        }
    }

    static constexpr const char* kSeen = "modalDriverSeen";
    QTimer timer_;
    std::deque<Action> actions_;
};
