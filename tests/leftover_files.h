#pragma once
// What an ended run leaves behind, for the start-up cleaning tests.
#include "engine/base/atomic_file.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The id of a process that has ended (and been reaped).
inline pid_t ended_process()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Makes `path` look untouched for longer than a leftover must be.
inline bool age_past_orphan_limit(const std::filesystem::path& path)
{
    timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 2 * base::min_orphan_age.count();
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
