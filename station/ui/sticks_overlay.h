// The two-stick position display in the bottom-right corner: where the
// joystick's sticks stand, sampled every 20 ms.
#pragma once

#include <QTimer>
#include <QWidget>

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iterator>

// What the overlay needs of a joystick: a copy of its 16 channel values,
// and whether it is connected and has sent data.
template <class J>
concept StickSource = requires(const J& cj, J& j) {
    { cj.isConnected() } -> std::convertible_to<bool>;
    { cj.hasData() } -> std::convertible_to<bool>;
    std::size(j.getState());
};

class SticksOverlay : public QWidget {
    Q_OBJECT
public:
    using Channels = std::array<qint16, 16>;

    // Samples the given joystick (not owned; it must outlive the overlay)
    // every 20 ms from now on. 176 x 88, translucent, ignores the mouse.
    template <StickSource Joystick>
    explicit SticksOverlay(Joystick* joystick, QWidget* parent = nullptr) : SticksOverlay(parent) {
        if (joystick == nullptr) return;
        readChannels_ = [joystick] {
            Channels out;
            out.fill(-32767);
            const auto state = joystick->getState();
            std::size_t i = 0;
            for (auto v : state) {
                if (i == out.size()) break;
                out[i++] = static_cast<qint16>(v);
            }
            return out;
        };
        isLive_ = [joystick] { return joystick->isConnected() && joystick->hasData(); };
    }
    // Without a joystick: both dots stay at the centre of their boxes.
    explicit SticksOverlay(std::nullptr_t, QWidget* parent = nullptr) : SticksOverlay(parent) {}

    const Channels& channels() const { return channels_; }

public slots:
    // Takes the joystick's current channels and repaints.
    void sample();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    explicit SticksOverlay(QWidget* parent);

    std::function<Channels()> readChannels_;
    std::function<bool()> isLive_;
    QTimer timer_;
    Channels channels_;
};
