// The SSH part of the soak: a real sshd on a loopback port (the console
// tests' helper), a test board that joins stream-4 channels to it, and the
// real orvssh between an ssh client and the board. Each transfer moves a file of random bytes up or
// down and compares its SHA-256 on both ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "tests/common/free_port.h"
#include "tests/console/sshd_server.h"
#include "tests/overlay/engine/engine_test_support.h"
#include "tests/peers/board/test_board.h"
#include "tests/reliability/soak/soak.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace orvix::test {
namespace {

using console::testing::SshServer;

using Clock = std::chrono::steady_clock;

// Starts argv with its standard streams on files (empty: /dev/null) and
// the given extra environment; -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
            const std::string& err, const std::vector<std::string>& extraEnv = {}) {
    // The opens are carried out in the child, so the parent's own streams are untouched. Output
    // files are truncated at each start and therefore hold the text of the latest child only.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These pointers refer into argv's own strings, which must stay unchanged until posix_spawn
    // returns. Both lists need a closing null pointer.
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    std::vector<std::string> envText = extraEnv;
    // A non-empty extraEnv becomes the child's whole environment; the parent's is copied only when
    // extraEnv is empty. A caller that passes variables must therefore include PATH and HOME if
    // the child needs them.
    if (extraEnv.empty()) {
        for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    }
    std::vector<char*> e;
    // Pointers are taken only once envText is complete, since growing the vector could move the
    // strings they point to.
    for (auto& s : envText) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the child; its exit status, or -1 when it was killed at the bound.
int finish(pid_t pid, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    for (;;) {
        int status = 0;
        // WNOHANG keeps the wait from blocking, so the bound can be tested about every 20 ms. A
        // child ended by a signal also gives -1, not only one that ran out of time.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A file that cannot be opened reads as empty, which lets start poll a log before it has any
// content.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes fileHash(const std::string& path) {
    const std::string s = readAll(path);
    return sha256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

// Members are destroyed in reverse order: the board goes first, then sshd, and the folders last,
// so sshdDir outlives the server built on it.
struct SshTransfers::Impl {
    TempDir dir;
    console::testing::TempDir sshdDir;
    std::unique_ptr<SshServer> sshd;
    pid_t orvssh = -1;
    std::uint16_t listenPort = 0;
    std::unique_ptr<TestBoard> board;
};

SshTransfers::SshTransfers() : impl_(std::make_unique<Impl>()) {}
SshTransfers::~SshTransfers() { stop(); }

// Each step feeds the next: sshd's port is the board's SSH target, and the board's device id is
// the -mac argument of orvssh. On false, reason says why, and whatever was already started stays
// in impl_ until stop.
bool SshTransfers::start(const std::string& orvssh, const std::string& networkKey, std::string& reason) {
    Impl& m = *impl_;
    if (orvssh.empty() || ::access(orvssh.c_str(), X_OK) != 0) {
        reason = "no orvssh binary";
        return false;
    }
    reason = console::testing::sshSkipReason();
    if (!reason.empty()) return false;
    m.sshd = std::make_unique<SshServer>(m.sshdDir);
    if (!m.sshd->start(reason)) return false;
    const std::uint16_t sshdPort = m.sshd->port();
    std::error_code ec;

    BoardSettings bs;
    bs.networkKey = networkKey;
    // The process id keeps the serials of soaks running at the same time apart.
    bs.serial = "soak-ssh-" + std::to_string(::getpid());
    bs.name = "SoakSsh";
    bs.sshTarget = "127.0.0.1:" + std::to_string(sshdPort);
    m.board = std::make_unique<TestBoard>(bs);
    if (!m.board->start(reason)) return false;
    if (!m.board->waitFor([&] { return m.board->registered(); }, std::chrono::seconds(30))) {
        reason = "the SSH board was not admitted";
        return false;
    }

    m.listenPort = ::orvix::testing::freeLoopbackPort(SOCK_STREAM);
    // HOME and XDG_DATA_HOME point below this folder, which keeps what orvssh stores there out of
    // the user's own home.
    std::filesystem::create_directories(m.dir.file("orvssh"), ec);
    m.orvssh = spawn({orvssh, "-key", networkKey, "-port", std::to_string(m.listenPort), "-mac",
                      formatMac(m.board->deviceId())},
                     "", m.dir.file("orvssh.out"), m.dir.file("orvssh.err"),
                     {"XDG_DATA_HOME=" + m.dir.file("orvssh/xdg"), "HOME=" + m.dir.file("orvssh"),
                      "PATH=/usr/bin:/bin"});
    // Readiness is recognised by this exact text on the stderr of orvssh. If its wording changes,
    // start waits the full 60 seconds and fails. A failed spawn skips the wait.
    if (m.orvssh < 0 ||
        !waitUntil([&] { return readAll(m.dir.file("orvssh.err")).find("борт выбран") != std::string::npos; },
                   std::chrono::seconds(60))) {
        reason = "orvssh chose no board: " + readAll(m.dir.file("orvssh.err"));
        return false;
    }
    return true;
}

// Needs a start that returned true. done and matched are added to, not reset, and failure keeps
// the first failure only.
void SshTransfers::run(int transfers, std::uint64_t bytes, int& done, int& matched, std::string& failure) {
    Impl& m = *impl_;
    const std::string data = m.dir.file("data");
    {
        // The fixed seed gives the same bytes in every run. The inner scope closes the stream, so
        // the file is fully written before it is hashed.
        std::mt19937 gen(23);
        std::ofstream out(data, std::ios::binary);
        for (std::uint64_t i = 0; i < bytes; ++i) out.put(static_cast<char>(gen()));
    }
    const Bytes want = fileHash(data);
    auto ssh = [&](const std::string& command) { return m.sshd->ssh(m.listenPort, command); };
    for (int t = 0; t < transfers; ++t) {
        // Even transfers go up and odd ones down: of 5, numbers 0, 2 and 4 are uploads.
        const bool up = t % 2 == 0;
        const std::string copy = m.dir.file("copy" + std::to_string(t));
        // The sshd runs on this machine, so the remote cat reaches the same folder by the same
        // path. An upload feeds data to ssh's stdin; a download collects its stdout in copy.
        const int rc = up ? finish(spawn(ssh("cat > " + copy), data, "", m.dir.file("ssh.err")), std::chrono::seconds(300))
                          : finish(spawn(ssh("cat " + data), "", copy, m.dir.file("ssh.err")), std::chrono::seconds(300));
        // Counted whether or not it succeeds, so a failure shows as done being greater than
        // matched.
        ++done;
        // The exit status alone would not reveal changed or missing bytes, so the hash must agree
        // as well.
        if (rc == 0 && fileHash(copy) == want) {
            ++matched;
        } else if (failure.empty()) {
            // The next spawn truncates ssh.err, so its text has to be read now. "exit 0" in the
            // message means that ssh succeeded but the content differed.
            failure = std::string(up ? "upload " : "download ") + std::to_string(t) + " exit " + std::to_string(rc) +
                      ": " + readAll(m.dir.file("ssh.err"));
        }
        std::error_code ec;
        std::filesystem::remove(copy, ec);
    }
}

// Also called by the destructor, so it must bear a second call and a start that failed halfway.
// orvssh goes first, while the board and the sshd behind it are still up.
void SshTransfers::stop() {
    if (!impl_) return;
    Impl& m = *impl_;
    if (m.orvssh > 0) {
        ::kill(m.orvssh, SIGINT);
        (void)finish(m.orvssh, std::chrono::seconds(15));
        // Cleared so that a second stop cannot signal a process id the system has since given to
        // another process.
        m.orvssh = -1;
    }
    if (m.board) m.board->stop();
    m.sshd.reset();
}

}  // namespace orvix::test
