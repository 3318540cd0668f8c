#pragma once
// A TCP stream that counts the bytes it reads and fails every read once a
// budget is spent. Beast bounds a reply's header and body but not all of it:
// a chunk-size line with its extensions, the trailer block and the answer to
// a refused WebSocket upgrade can grow for as long as the server sends. A
// budget on the stream itself counts every byte, whatever its shape. Both
// service clients put it right above TCP, under TLS and WebSocket.
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace net {

// The one way a read on a ByteBudgetStream fails on its own.
enum class ByteBudgetError { spent = 1 };

boost::beast::error_code make_error_code(ByteBudgetError e);

}  // namespace net

template <>
struct boost::system::is_error_code_enum<net::ByteBudgetError> : std::true_type {};

namespace net {

class ByteBudgetStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using lowest_layer_type = boost::beast::tcp_stream::socket_type;  // asio's TLS stream asks for it

    explicit ByteBudgetStream(boost::beast::tcp_stream&& stream) : next_(std::move(stream)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }

    // From now on at most `bytes` more are read; then every read fails with
    // ByteBudgetError::spent. `tally`, when given, is set to 0 and counts
    // each byte read from now on; it must outlive the stream.
    void limit_reads(std::size_t bytes, std::size_t* tally = nullptr)
    {
        limited_ = true;
        left_ = bytes;
        tally_ = tally;
        if (tally_)
            *tally_ = 0;
    }
    void unlimit_reads() { limited_ = false; }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler)
    {
        return boost::asio::async_compose<ReadHandler, void(boost::beast::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{*this, buffers}, handler, next_);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler)
    {
        return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

    // The same, at once: for looking at what a kept connection holds with
    // its socket made non-blocking (no time-out applies here).
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec)
    {
        if (limited_ && left_ == 0 && boost::asio::buffer_size(buffers) != 0) {
            ec = ByteBudgetError::spent;
            return 0;
        }
        const std::size_t n = limited_ ? next_.socket().read_some(boost::asio::buffer(first_of(buffers), left_), ec)
                                       : next_.socket().read_some(buffers, ec);
        count(n);
        return n;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec)
    {
        return next_.socket().write_some(buffers, ec);
    }

private:
    template <class MutableBufferSequence>
    static boost::asio::mutable_buffer first_of(const MutableBufferSequence& buffers)
    {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() != 0)
                return b;
        return {};
    }

    template <class MutableBufferSequence>
    struct ReadOp {
        ByteBudgetStream& stream;
        MutableBufferSequence buffers;
        enum class State { starting, reading, refusing } state = State::starting;

        boost::asio::mutable_buffer first_buffer() const { return first_of(buffers); }

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t bytes = 0)
        {
            switch (state) {
            case State::starting:
                // TLS reads nothing at all to post its own completion: not a read.
                if (stream.limited_ && stream.left_ == 0 && first_buffer().size() != 0) {
                    state = State::refusing;
                    boost::asio::post(stream.get_executor(), std::move(self));
                    return;
                }
                state = State::reading;
                if (stream.limited_)  // a read may fill less than it is given
                    stream.next_.async_read_some(boost::asio::buffer(first_buffer(), stream.left_), std::move(self));
                else
                    stream.next_.async_read_some(buffers, std::move(self));
                return;
            case State::refusing:
                self.complete(ByteBudgetError::spent, 0);
                return;
            case State::reading:
                stream.count(bytes);
                self.complete(ec, bytes);
                return;
            }
        }
    };

    boost::beast::tcp_stream next_;
    void count(std::size_t bytes)
    {
        if (limited_)
            left_ -= bytes;
        if (tally_)
            *tally_ += bytes;
    }

    bool limited_ = false;
    std::size_t left_ = 0;
    std::size_t* tally_ = nullptr;
};

// The budget layer under whatever is stacked on it (TLS, WebSocket).
template <class Stream>
ByteBudgetStream& byte_budget_layer(Stream& stream)
{
    if constexpr (std::is_same_v<Stream, ByteBudgetStream>)
        return stream;
    else
        return byte_budget_layer(stream.next_layer());
}

// A plain WebSocket closes the TCP stream under the budget. (Over TLS, the
// TLS stream's own teardown applies.)
void teardown(boost::beast::role_type role, ByteBudgetStream& stream, boost::beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ByteBudgetStream& stream, TeardownHandler&& handler)
{
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace net
