#include "engine/resolve_before.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

// GCC 12 flags Asio's recycling allocator for coroutine frames as a
// new/delete mismatch; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

net::awaitable<tcp::resolver::results_type> resolve_before(const std::string& host, const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           boost::beast::error_code& ec)
{
    auto executor = co_await net::this_coro::executor;
    // Outlives this frame when the deadline comes first: the lookup's handler
    // then runs after we have gone.
    struct Lookup {
        boost::beast::error_code ec;
        tcp::resolver::results_type results;
        bool done = false;
        bool abandoned = false;
    };
    auto lookup = std::make_shared<Lookup>();
    net::steady_timer wake(executor, deadline);
    tcp::resolver resolver(executor);  // cancels the lookup when it goes, if it has not started yet
    resolver.async_resolve(host, port,
                           [lookup, &wake](const boost::beast::error_code& e, tcp::resolver::results_type results) {
                               if (lookup->abandoned)
                                   return;  // `wake` is gone with the frame that waited
                               lookup->ec = e;
                               lookup->results = std::move(results);
                               lookup->done = true;
                               wake.cancel();
                           });
    boost::beast::error_code wait_error;  // cancelled or expired: the lookup tells which
    co_await wake.async_wait(net::redirect_error(net::use_awaitable, wait_error));
    if (!lookup->done) {
        lookup->abandoned = true;
        ec = boost::beast::error::timeout;
        co_return tcp::resolver::results_type{};
    }
    ec = lookup->ec;
    co_return std::move(lookup->results);
}
