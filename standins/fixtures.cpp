/*
 * Makes test inputs by running the flac and openssl commands through the shell, one after another.
 * The tone goes as raw samples into a temporary directory, is encoded there and read back into
 * memory, while the certificates stay as files in the caller's directory and are returned as
 * paths. A failed command becomes an exception, so no later step works on a file that an earlier
 * one failed to make.
 */
#include "standins/fixtures.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace standin {

namespace fs = std::filesystem;

namespace {

void run(const std::string& command)
{
    // The command's own output is discarded, so the exception carries the whole command line to
    // show which step failed.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test fixture command failed: " + command);
}

std::string quoted(const fs::path& p)
{
    return "'" + p.string() + "'";
}

}  // namespace

std::vector<unsigned char> make_test_flac(int sample_rate_hz, int duration_ms)
{
    TempDir dir("tavroai-flac");
    const fs::path raw = dir.path() / "tone.raw";
    const fs::path flac = dir.path() / "tone.flac";
    {
        // The inner scope closes the stream, which flushes the samples, before flac reads the
        // file.
        std::ofstream out(raw, std::ios::binary);
        // 16000 Hz for 200 ms gives 3200 samples, or 6400 bytes.
        const long samples = static_cast<long>(sample_rate_hz) * duration_ms / 1000;
        for (long i = 0; i < samples; ++i) {
            const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / sample_rate_hz));
            // Low byte first whatever the host's byte order, to agree with --endian=little below.
            const unsigned char little_endian[2] = {static_cast<unsigned char>(value & 0xFF),
                                                    static_cast<unsigned char>((value >> 8) & 0xFF)};
            out.write(reinterpret_cast<const char*>(little_endian), 2);
        }
    }
    run("flac --silent --best --force-raw-format --endian=little --sign=signed --channels=1 --bps=16"
        " --sample-rate=" + std::to_string(sample_rate_hz) + " -o " + quoted(flac) + " " + quoted(raw));
    std::ifstream in(flac, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TestCertificates make_test_certificates(const fs::path& dir, const std::string& subject_alt_name)
{
    const fs::path ca_key = dir / "ca.key", ca_pem = dir / "ca.pem";
    const fs::path key = dir / "server.key", csr = dir / "server.csr", pem = dir / "server.pem";
    const fs::path extensions = dir / "server.ext";
    std::ofstream(extensions) << "subjectAltName=" << subject_alt_name << "\nbasicConstraints=CA:FALSE\n";
    // Without -nodes openssl would ask for a passphrase to encrypt the key.
    const std::string new_key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + new_key + " -keyout " + quoted(ca_key) + " -out " + quoted(ca_pem) +
        " -days 2 -subj '/CN=TavroAI test authority'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req" + new_key + " -keyout " + quoted(key) + " -out " + quoted(csr) + " -subj '/CN=127.0.0.1'");
    // Signing needs the authority's files and the request, so it comes last. By default x509 -req
    // does not copy extensions from the request, hence the extension file.
    run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca_pem) + " -CAkey " + quoted(ca_key) +
        " -CAcreateserial -days 2 -extfile " + quoted(extensions) + " -out " + quoted(pem));
    return {ca_pem.string(), {pem.string(), key.string()}};
}

}  // namespace standin
