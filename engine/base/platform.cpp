#include "engine/base/platform.h"

#include <csignal>
#include <system_error>

namespace base {

namespace fs = std::filesystem;

fs::path executable_dir()
{
    // Linux: the kernel links the running executable here.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

void ignore_broken_pipe_signal()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace base
