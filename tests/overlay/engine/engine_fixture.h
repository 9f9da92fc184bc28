// A test coordinator on its own loopback address and an engine with a
// private state folder, for the end-to-end engine tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/overlay/engine/engine_test_support.h"

namespace orvix::test {

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override { useStateFolderDeviceIds(); }

    // Starts the coordinator with the given settings; fails the test when
    // no loopback address can be bound.
    TestCoordinator& startCoordinator(CoordinatorSettings settings = {}) {
        coordinator = std::make_unique<TestCoordinator>(settings);
        std::string error;
        EXPECT_TRUE(coordinator->start(error)) << error;
        return *coordinator;
    }

    Config config() const { return configFor(*coordinator, state.path()); }

    // Starts the engine and waits until the coordinator has admitted it.
    bool connect(Engine& engine, const Config& cfg) {
        std::string error;
        if (!startEngine(engine, cfg, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return coordinator->waitFor([&] { return engine.status().Connected; }, 30s);
    }
    bool connect() { return connect(engine, config()); }

    std::unique_ptr<TestCoordinator> coordinator;
    TempDir state;
    Engine engine;
    LogWatch logs{engine};
};

}  // namespace orvix::test
