// What the program asks of the operating system beyond what the standard
// library, Qt, SDL and libcurl give on every platform. Linux only: a port
// starts here (and in atomic_file.cpp, which replaces files the POSIX way).
#pragma once

#include <filesystem>

namespace base {

// The directory of the running executable, symbolic links resolved; empty
// when the system does not say.
std::filesystem::path executable_dir();

// A peer that closes a connection while we write must cost an error code,
// not the process (POSIX delivers SIGPIPE otherwise).
void ignore_broken_pipe_signal();

}  // namespace base
