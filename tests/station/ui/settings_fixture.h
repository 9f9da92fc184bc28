// The board settings dialog against the real link, the test coordinator
// and a test board that keeps its settings, checks what it is sent,
// reboots and updates itself: the board is reached (its session up) and
// named in the link's directory before a case opens the dialog.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "station/ui/settings_dialog.h"
#include "tests/peers/board/settings_service.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/ui/modal_driver.h"
#include "tests/station/ui/settings_test_access.h"

namespace tarvex::test {

using Dialog = SettingsDialogTestAccess;

class SettingsFixture : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        if (HasFatalFailure()) return;
        startCoordinator();
        ASSERT_TRUE(startLink());
        board = &addBoard("settings-board", "Ровер");
        service = std::make_unique<orvix::test::SettingsService>(*board->board);
        service->attachTo(*board->control);
        ASSERT_TRUE(reach(*board));
        QSignalSpy lists(&link, &OrvixLink::devicesReceived);
        link.requestDirectory();
        ASSERT_TRUE(waitUntil([&] { return lists.count() >= 1; }));
        station = link.ownMac();
    }

    void TearDown() override {
        service.reset();
        LinkFixture::TearDown();
    }

    // A shown dialog for the board; with loaded, once the loader is gone.
    std::unique_ptr<SettingsDialog> open(bool loaded = true) {
        auto d = std::make_unique<SettingsDialog>(board->id, nullptr);
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get(), 30000));
        if (loaded) {
            EXPECT_TRUE(waitUntil([&] { return !Dialog::busy(*d); }));
        }
        return d;
    }

    // The control messages the board got from the station with this tag.
    std::size_t count(const std::string& tag) const {
        std::size_t n = 0;
        for (const auto& m : board->control->receivedWithTag(tag)) n += m.from == station ? 1 : 0;
        return n;
    }
    // The JSON of the last "SETS" the station sent.
    QJsonObject lastSentSettings() const {
        const auto sent = board->control->receivedWithTag("SETS");
        if (sent.empty()) return {};
        return QJsonDocument::fromJson(QByteArray::fromStdString(sent.back().text().substr(4))).object();
    }
    // The board says something to the station on the control stream.
    void boardSays(const LinkBoard& from, const QByteArray& message) { ASSERT_TRUE(from.send(station, 1, message)); }

    LinkBoard* board = nullptr;
    std::unique_ptr<orvix::test::SettingsService> service;
    quint64 station = 0;
};

}  // namespace tarvex::test
