// The two-stick position display in the bottom-right corner: where the
// joystick's sticks stand, sampled every 20 ms.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iterator>
#include <type_traits>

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

    // Samples the given joystick every 20 ms from now on. 176 x 88,
    // translucent, ignores the mouse. A joystick that is a QObject is
    // watched: once it is gone the overlay reads as not live. Any other
    // joystick must outlive the overlay.
    template <StickSource Joystick>
    explicit SticksOverlay(Joystick* joystick, QWidget* parent = nullptr) : SticksOverlay(parent) {
        if (joystick == nullptr) return;
        if constexpr (std::is_base_of_v<QObject, Joystick>) {
            QPointer<Joystick> watched(joystick);
            readChannels_ = [watched] { return watched ? copyChannels(watched->getState()) : unsetChannels(); };
            isLive_ = [watched] { return watched && watched->isConnected() && watched->hasData(); };
        } else {
            readChannels_ = [joystick] { return copyChannels(joystick->getState()); };
            isLive_ = [joystick] { return joystick->isConnected() && joystick->hasData(); };
        }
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

    static Channels unsetChannels() {
        Channels out;
        out.fill(-32767);
        return out;
    }
    // The first 16 values of a joystick's state; missing ones stay unset.
    template <class State>
    static Channels copyChannels(const State& state) {
        Channels out = unsetChannels();
        std::size_t i = 0;
        for (auto v : state) {
            if (i == out.size()) break;
            out[i++] = static_cast<qint16>(v);
        }
        return out;
    }

    std::function<Channels()> readChannels_;
    std::function<bool()> isLive_;
    QTimer timer_;
    Channels channels_;
};
