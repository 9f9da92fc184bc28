/*
 * Runs the SSH proxy from the command line to the exit status. It first settles options, network
 * key, board MAC and identity, returning early when one of them fails, and only then starts its
 * threads: signals, engine, board chooser, poller, accept loops and ticks. The threads meet in two
 * shared objects, the board choice and the exit request. The main thread waits on the exit request
 * and then takes everything down in a fixed order.
 */
#include "console/proxy.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits.h>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "console/boards.h"
#include "console/cli.h"
#include "console/config.h"
#include "console/engine.h"
#include "console/engine_log.h"
#include "console/key_lookup.h"
#include "console/keyblob.h"
#include "console/log.h"
#include "console/machine_id.h"
#include "console/ssh_channels.h"
#include "console/tcp.h"
#include "console/text.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"
#include "station/base/open_files.h"

namespace orvix::console {
namespace {

constexpr auto kDirectoryEvery = std::chrono::seconds(3);
constexpr auto kLogEvery = std::chrono::milliseconds(500);

// How the program is to end: set once, by the first of an interrupt, the
// end of -list or a fatal error.
class ExitRequest {
public:
    // Only the first call counts. Later ones return without changing the status or the text, so a
    // failure during shutdown cannot replace the original reason.
    void request(int status, std::string fatalLine, bool interrupt) {
        std::lock_guard<std::mutex> lock(mu_);
        if (set_) return;
        set_ = true;
        status_ = status;
        fatal_ = std::move(fatalLine);
        interrupted_ = interrupt;
        cv_.notify_all();
    }
    bool isSet() const {
        std::lock_guard<std::mutex> lock(mu_);
        return set_;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate lets a request made before the wait count, and it ignores spurious
        // wake-ups.
        cv_.wait(lock, [this] { return set_; });
    }
    // Waits up to `d`; true when the exit was requested.
    bool waitFor(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, d, [this] { return set_; });
    }
    // This and the two getters below take no lock. They may be called once wait() has returned,
    // because the fields do not change after the first request.
    int status() const { return status_; }
    const std::string& fatal() const { return fatal_; }
    bool interrupted() const { return interrupted_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
    int status_ = 0;
    std::string fatal_;
    bool interrupted_ = false;
};

// The channels' datagrams go out through the engine.
class EngineSender : public DatagramSender {
public:
    // Keeps only a reference, so the engine has to outlive the sender.
    explicit EngineSender(Engine& engine) : engine_(engine) {}
    bool sendDatagram(std::uint64_t to, const std::uint8_t* data, std::size_t length) override {
        return engine_.sendDatagram(to, data, length);
    }

private:
    Engine& engine_;
};

std::string currentDir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// The device id and identity load as the engine's start would load them,
// so that a broken state directory gets its own fatal line.
bool checkIdentity(const Config& config, std::string& error) {
    std::string notice;
    // An id of 0 means failure, with the reason in error.
    if (config.loadOrCreateDeviceId(notice, error) == 0) return false;
    if (!notice.empty()) logInfo(notice);
    // The loaded keys are dropped on return; only whether they could be loaded or created matters
    // here.
    std::array<std::uint8_t, 32> priv{};
    std::array<std::uint8_t, 32> pub{};
    return config.loadOrCreateIdentity(priv, pub, error);
}

}  // namespace

// Returns 0 for help, a finished -list or an interrupt, 2 for a bad command line or when no key
// was found, and 1 when the key, the MAC or the identity is refused, the engine fails to start or
// no port can be taken.
int runProxy(const std::string& program, const std::vector<std::string>& args) {
    raiseOpenFilesLimit();
    // Interrupts are taken by one task with sigwait; every thread made from
    // here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Options options;
    std::string message;
    switch (parseCommandLine(args, options, message)) {
        case ParseResult::Help:
            std::fputs(flagHelp(program).c_str(), stderr);
            return 0;
        case ParseResult::Error:
            std::fprintf(stderr, "%s\n%s", message.c_str(), flagHelp(program).c_str());
            return 2;
        case ParseResult::Run:
            break;
    }
    const char* verboseEnv = std::getenv("ORVSSH_VERBOSE");
    // Any non-empty value switches verbose mode on, even "0".
    setVerbose(verboseEnv != nullptr && *verboseEnv != '\0');

    const std::string progDir = programDir();
    const std::string sharedDir = Config::defaultDir();
    KeyPlaces places;
    places.keyFlag = options.key;
    places.keyfileFlag = options.keyfile;
    places.programDir = progDir;
    places.blobCandidates = keyBlobCandidates(sharedDir, progDir, currentDir());
    places.machineId = consoleMachineId();
    const FoundKey found = lookupKey(places);
    // Written before the check for a key, so that the user sees why a key file was passed over
    // even when only the usage text follows.
    for (const std::string& warning : found.warnings) logWarn(warning);
    if (found.key.empty()) {
        std::fputs(usageText().c_str(), stdout);
        return 2;
    }
    if (!found.blobPath.empty()) logLine("ключ сети взят из " + found.blobPath);

    SecretKey secret;
    std::string error;
    if (!decodeSecretKey(found.key, secret, error)) {
        logLine("❌ неверный ключ сети: " + error);
        return 1;
    }
    std::uint64_t wantMac = 0;
    if (!options.mac.empty()) {
        bool ok = false;
        // Success comes back through ok and not through the value, and wantMac stays 0 when no
        // -mac was given.
        wantMac = parseMacWithReason(options.mac, error, &ok);
        if (!ok) {
            logLine("❌ неверный MAC борта " + quoteText(options.mac) + ": " + error);
            return 1;
        }
    }
    const Config config = consoleConfig(found.key, consoleStateDir(sharedDir, progDir));
    // Done before any thread starts, so this failure can still return directly.
    if (!checkIdentity(config, error)) {
        logLine("❌ ORVIX: " + error);
        return 1;
    }

    // The chooser and the signal task are never joined (the menu may wait
    // on standard input for ever), so what they touch lives as long as they do.
    auto choicePtr = std::make_shared<BoardChoice>();
    auto exitPtr = std::make_shared<ExitRequest>();
    BoardChoice& choice = *choicePtr;
    ExitRequest& exitRequest = *exitPtr;
    // Declared before the sender and the channels, which hold references into it. Locals are
    // destroyed in reverse order, so the client goes last of the three.
    ConsoleClient client;
    EngineSender sender(client.engine());
    // The board is passed as a function because it is usually not chosen yet at this point; the
    // channels read the current choice when they need it.
    SshChannels channels(sender, [&choice] { return choice.boardMac(); });
    Engine& engine = client.engine();
    engine.setTraceLog(false);
    // Both handlers are set before the engine's thread starts, so no early datagram or directory
    // arrives without a receiver.
    engine.setDatagramHandler([&channels](std::uint64_t from, const std::uint8_t* data, std::size_t length) {
        channels.onDatagram(from, data, length);
    });
    engine.setDirectoryHandler([&choice](const std::vector<DeviceInfo>& devices) {
        choice.offerDirectory(devices);
    });

    // exitPtr is copied into the thread, which may outlast this function. The thread ends after
    // one signal and both signals stay blocked, so a second interrupt does not cut the shutdown
    // short.
    std::thread([exitPtr, stopSignals] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        exitPtr->request(0, {}, true);
    }).detach();

    // The engine starts in its own thread, so the local ports can open meanwhile. A start that
    // fails after the exit was requested is not reported.
    std::thread engineRun([&] {
        std::string startError;
        if (!client.start(config, kStatusAddress, startError) && !exitRequest.isSet()) {
            exitRequest.request(1, "❌ ORVIX: движок остановлен: " + startError, false);
        }
    });

    BoardChoice::Plan plan;
    plan.list = options.list;
    plan.wantMac = wantMac;
    // Runs in the detached chooser, hence the copy of exitPtr. The list is flushed before the exit
    // is requested, because the process may end soon after that.
    plan.onList = [exitPtr](const std::vector<Board>& boards) {
        std::fputs(boardListText(boards).c_str(), stdout);
        std::fflush(stdout);
        exitPtr->request(0, {}, false);
    };
    plan.ask = [](const std::vector<Board>& boards) { return askBoard(boards, std::cin, std::cout); };
    std::thread([choicePtr, plan] { choicePtr->runChooser(plan); }).detach();

    std::thread poller([&] {
        auto nextRequest = std::chrono::steady_clock::now();
        for (;;) {
            // The first request is due at once and later ones in fixed steps of three seconds,
            // checked on each pass of about half a second.
            if (std::chrono::steady_clock::now() >= nextRequest) {
                // Once a board is chosen the directory is no longer asked for, but the schedule
                // keeps moving.
                if (choice.boardMac() == 0) engine.requestDirectory();
                nextRequest += kDirectoryEvery;
            }
            showEngineLog(engine.drainLog());
            // Serves as the pause between passes and ends early when the exit is requested.
            if (exitRequest.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kLogEvery))) return;
        }
    });

    const std::string portText = std::to_string(options.port);
    const std::string addr4 = "127.0.0.1:" + portText;
    const std::string addr6 = "[::1]:" + portText;
    const auto port = static_cast<std::uint16_t>(options.port);
    TcpListener v4;
    TcpListener v6;
    std::string err4;
    std::string err6;
    const bool up4 = v4.listen("127.0.0.1", port, err4);
    const bool up6 = v6.listen("::1", port, err6);
    if (!up4) err4 = "listen tcp " + addr4 + ": " + err4;
    if (!up6) err6 = "listen tcp " + addr6 + ": " + err6;
    std::vector<std::thread> acceptLoops;
    // One address family is enough to work with. Only when both fail is it fatal, and the fatal
    // line then gives the IPv4 reason.
    if (!up4 && !up6) {
        exitRequest.request(1,
                            fmt::format("❌ не могу занять порт {} ({}) — он занят? запустите с -port 2222",
                                        portText, err4),
                            false);
    } else {
        if (!up4) logLine("⚠️ IPv4-прокси " + addr4 + " не поднялся: " + err4);
        if (!up6) logLine("⚠️ IPv6-прокси " + addr6 + " не поднялся: " + err6);
        logLine(fmt::format("SSH-прокси готов: {} — подключайтесь: ssh -p{} root@127.0.0.1", addr4, portText));
        // The loops use the listeners and channels by reference, so they must be joined before
        // this function returns.
        if (up4) acceptLoops.emplace_back([&] { channels.acceptLoop(v4); });
        if (up6) acceptLoops.emplace_back([&] { channels.acceptLoop(v6); });
    }
    // Also started when no port could be taken, so the shutdown below follows one path in both
    // cases.
    std::thread ticks([&channels] { channels.runTicks(); });

    // A request made earlier, such as the one for a taken port, lets this return at once.
    exitRequest.wait();
    if (!exitRequest.fatal().empty()) logLine(exitRequest.fatal());
    if (exitRequest.interrupted()) logLine("остановка — каналы закрываем");
    choice.stop();
    // The listeners close before their loops are joined; joining first would wait on loops that
    // are still accepting.
    v4.close();
    v6.close();
    for (std::thread& t : acceptLoops) t.join();
    // Comes after the accept loops have ended, so no new connection can reach the channels during
    // their shutdown, and before the join of the tick thread.
    channels.shutdown();
    ticks.join();
    // Joined before client.stop(), so start and stop never overlap.
    engineRun.join();
    poller.join();
    client.stop();
    // The poller is gone by now, so this last drain shows what the engine wrote after its final
    // pass, including lines from the stop.
    showEngineLog(engine.drainLog());
    return exitRequest.status();
}

}  // namespace orvix::console
