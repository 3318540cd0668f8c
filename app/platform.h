// What the program asks of the operating system beyond what the standard
// library and Qt give on every platform. Linux only: a port starts here.
#pragma once

#include <filesystem>

// The directory of the running executable, symbolic links resolved; empty
// when the system does not say.
std::filesystem::path executable_dir();
