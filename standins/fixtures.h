#pragma once
// Files the stand-in tests make at run time with the system's tools, so no
// binary fixture is committed: a small FLAC phrase and a throwaway
// certificate authority with a server certificate for 127.0.0.1.
#include "standins/scripted_server.h"
#include "standins/temp_dir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace standin {

// A mono 16-bit FLAC of a `duration_ms` tone at `sample_rate_hz`, made with
// the `flac` command. Throws std::runtime_error if the command fails.
std::vector<unsigned char> make_test_flac(int sample_rate_hz, int duration_ms = 200);

struct TestCertificates {
    std::string ca_file;  // the authority that signed the server certificate
    TlsFiles server;      // for 127.0.0.1 unless asked otherwise
};
// Made with the `openssl` command in `dir`; the server certificate names
// `subject_alt_name` (openssl's form). Throws std::runtime_error.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::string& subject_alt_name = "IP:127.0.0.1");

}  // namespace standin
