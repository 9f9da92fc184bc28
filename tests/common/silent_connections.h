// The script of a local user who keeps an SSH opener's channels full
// without ever speaking: it holds `count` connections to 127.0.0.1 at
// `port`, reads whatever comes and sends nothing, and opens the next at
// once whenever one is closed or refused. It returns once every connection
// has been made a first time (in the listener's backlog at least). Run as
// nobody by the tests, with the arguments PORT COUNT.
#pragma once

namespace orvix::testing {

inline constexpr const char* kSilentConnectionsScript =
    "import socket, sys, threading, time\n"
    "port, count = int(sys.argv[1]), int(sys.argv[2])\n"
    "made = threading.Semaphore(0)\n"
    "def hold():\n"
    "    first = True\n"
    "    while True:\n"
    "        try:\n"
    "            s = socket.create_connection(('127.0.0.1', port))\n"
    "        except OSError:\n"
    "            time.sleep(0.05)\n"
    "            continue\n"
    "        if first:\n"
    "            first = False\n"
    "            made.release()\n"
    "        try:\n"
    "            while s.recv(4096):\n"
    "                pass\n"
    "        except OSError:\n"
    "            pass\n"
    "        s.close()\n"
    "        time.sleep(0.1)\n"
    "for _ in range(count):\n"
    "    threading.Thread(target=hold, daemon=True).start()\n"
    "for _ in range(count):\n"
    "    made.acquire()\n";

}  // namespace orvix::testing
