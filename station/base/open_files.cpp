/*
 * Sets the soft descriptor limit to the hard one and returns the limit then in force, or 0 when it
 * cannot be read.
 */
#include "station/base/open_files.h"

#include <sys/resource.h>

unsigned long long raiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<unsigned long long>(limit.rlim_cur);
}
