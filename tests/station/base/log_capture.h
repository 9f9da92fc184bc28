// Collects the Qt log lines written while it lives, from any thread, as
// "<category>|<level>|<text>" for a test to look for.
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogCapture {
public:
    LogCapture() {
        instance() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    // True when a line of the category and level holds exactly this text.
    bool has(const char* category, const char* level, const QString& text) const {
        return lines().contains(QString::fromLatin1(category) + '|' + QString::fromLatin1(level) + '|' + text);
    }

private:
    static LogCapture*& instance() {
        static LogCapture* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        static const char* const levels[] = {"debug", "warning", "critical", "fatal", "info"};
        LogCapture* self = instance();
        if (!self) return;
        QMutexLocker lock(&self->mutex_);
        self->lines_ << QString::fromLatin1(context.category ? context.category : "default") + '|' +
                            QString::fromLatin1(levels[type]) + '|' + text;
    }

    mutable QMutex mutex_;
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};
