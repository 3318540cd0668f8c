#pragma once
// Name resolution that gives up at a deadline, so that resolving counts in a
// connection's time-out. Asio's resolver calls the system's getaddrinfo on a
// thread of its own, which nothing can interrupt (cancelling works only before
// it starts): at the deadline the caller stops waiting, and the lookup ends
// later unheard.
#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <string>

// The addresses of `host`, or `ec` set: beast::error::timeout when `deadline`
// came first, else the resolver's own error.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve_before(
    const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline,
    boost::beast::error_code& ec);
