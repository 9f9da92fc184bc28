#include "station/ui/tiles_key.h"

#include <QMessageBox>

#include "station/link/orvix_link.h"
#include "station/ui/message_box.h"

KeyChange applyNetworkKey(QWidget* parent, const QString& key, QString& error,
                          const std::function<void()>& started) {
    if (!OrvixLink::keyIsValid(key)) {
        ruNotice(parent, QMessageBox::Warning, QStringLiteral("Подключение"),
                 QStringLiteral("Неверный ключ подключения"));
        return KeyChange::Invalid;
    }
    OrvixLink* link = OrvixLink::instance();
    // The old network's coordinator pins go once its engine has stopped and
    // before the new one starts: the new start pins its own coordinator,
    // which the store below must keep.
    link->stop();
    OrvixLink::forgetCoordinatorPins();
    if (!link->start(key, error)) return KeyChange::Failed;
    if (started) started();
    QString storeError;
    if (!OrvixLink::storeKey(key, &storeError)) {
        ruNotice(parent, QMessageBox::Warning, QStringLiteral("Подключение"),
                 QStringLiteral("Сеть подключена, но ключ подключения не сохранён — при следующем запуске его "
                                "придётся ввести снова.\n%1")
                     .arg(storeError));
    }
    link->requestDirectory();
    return KeyChange::Started;
}
