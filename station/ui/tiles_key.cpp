#include "station/ui/tiles_key.h"

#include <QMessageBox>
#include <QString>

#include "station/link/orvix_link.h"
#include "station/ui/message_box.h"

void storeStartedKey(QWidget* parent, const QString& key) {
    QString error;
    if (OrvixLink::saveKey(key, &error)) return;
    ruNotice(parent, QMessageBox::Warning, QStringLiteral("Подключение"),
             QStringLiteral("Сеть подключена, но ключ подключения не сохранён — при следующем запуске его "
                            "придётся ввести снова.\n%1")
                 .arg(error));
}
