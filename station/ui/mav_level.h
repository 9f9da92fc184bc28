// The artificial horizon of the HUD, over the whole video area: horizon
// wings that bank and pitch, a fixed aircraft symbol, the armed state, the
// altitude and the speed.
#pragma once

#include <QString>
#include <QWidget>

class MavLevel : public QWidget {
public:
    explicit MavLevel(QWidget* parent = nullptr);

    // Written by the caller, which then calls update().
    double roll = 0;    // degrees; positive turns the horizon counter-clockwise
    double pitch = 0;   // degrees; positive moves the horizon down
    QString armText;    // drawn large under the centre
    QString altText;    // left of the centre
    QString speedText;  // right of the centre

protected:
    void paintEvent(QPaintEvent* event) override;
};
