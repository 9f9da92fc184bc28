// The process's limit of open descriptors, raised at start-up. The usual
// soft limit (1024) is far below the hard one, and a program that runs out
// loses its log lines and refuses its operator's connections; every local
// user can make the station and the console open sockets.
#pragma once

// Raises the soft limit of open descriptors to the hard limit; the soft
// limit afterwards (unchanged when it cannot be raised).
unsigned long long raiseOpenFilesLimit();
