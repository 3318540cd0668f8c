// standin chat|recognizer [--port N] [--key K] [--tls CERT KEY]
//
// Serves a local stand-in for one online service on 127.0.0.1 (port 0 or no
// --port: an ephemeral one), prints "listening on <port>" and serves until
// SIGTERM or SIGINT, or until its standard input, when that is a pipe,
// reaches end of file (so a parent that dies takes it along). --key is the
// key clients must present (default "standin-key"); --tls serves HTTPS with
// that PEM certificate and key.
//
// Control endpoints (never logged as service requests):
//   POST /__standin/script   a reply object, or a JSON array of them, appended
//                            to the queue; each request takes the next one
//   POST /__standin/default  one reply object: the answer once the queue is empty
//   GET  /__standin/log      {"requests":[{"method","path","query":{name:value},
//                            "headers":{lower-case name:value},"body","body_bytes",
//                            "connection"}...],"violations":[text...],"connections":N}
//                            (bodies that are not UTF-8 show U+FFFD for bad bytes)
//   POST /__standin/reset    empties queue, log and violations; restores the default
//
// A reply object; every field is optional:
//   "make":         a builder of the service, whose reply the other fields amend:
//                   chat: "ok" (+"content", "finish_reason"), "error" (+"status",
//                   "message", "type", "code"), "invalid_key", "context_length_exceeded",
//                   "rate_limited" (+"retry_after_s"), "server_error" (+"status"), "stall";
//                   recognizer: "transcript" (+"text"), "nothing_intelligible",
//                   "empty_body", "empty_alternative", "html_error" (+"status"),
//                   "not_json", "stall"
//   "status":       HTTP status (200)
//   "headers":      {"name": "value", ...} added to the reply
//   "content_type": ("application/json")
//   "body":         the body text, or "body_json": any JSON, sent serialised
//   "delay_ms":     wait before answering (0)
//   "action":       "answer" (default), "stall" (never answer until reset or
//                   stopped), "drop" (send headers and half the body, then close)
// A request that breaks the service's protocol is logged with its violations
// and answered 400 with {"error":{"message":"stand-in: <violations>"}}; it
// takes no reply from the queue.
#include "tests/standins/chat_standin.h"
#include "tests/standins/recognizer_standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string service;
    int port = 0;
    std::string key = "standin-key";
    std::optional<TlsFiles> tls;
};

[[noreturn]] void usage()
{
    std::cerr << "usage: standin chat|recognizer [--port N] [--key K] [--tls CERT KEY]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv)
{
    Options o;
    if (argc < 2)
        usage();
    o.service = argv[1];
    if (o.service != "chat" && o.service != "recognizer")
        usage();
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc)
            o.port = std::atoi(argv[++i]);
        else if (arg == "--key" && i + 1 < argc)
            o.key = argv[++i];
        else if (arg == "--tls" && i + 2 < argc) {
            o.tls = TlsFiles{argv[i + 1], argv[i + 2]};
            i += 2;
        } else
            usage();
    }
    return o;
}

bool stdin_is_pipe()
{
    struct stat s{};
    return fstat(STDIN_FILENO, &s) == 0 && (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode));
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);

    // Blocked before any thread starts, so only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<ScriptedServer> server;
    if (options.service == "chat")
        server = std::make_unique<ChatStandin>(options.key, options.tls);
    else
        server = std::make_unique<RecognizerStandin>(options.key, options.tls);
    try {
        server->start(options.port);
    } catch (const std::exception& e) {
        std::cerr << "standin: " << e.what() << '\n';
        return 1;
    }
    std::cout << "listening on " << server->port() << std::endl;

    if (stdin_is_pipe()) {
        std::thread([] {
            char buffer[256];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            kill(getpid(), SIGTERM);
        }).detach();
    }
    int received = 0;
    sigwait(&stop_signals, &received);
    // A graceful stop would wait out idle keep-alive connections for seconds;
    // ending the process closes them at once.
    std::_Exit(0);
}
