/*
 * Gives the spent read budget its own error code and lets a plain WebSocket close through the
 * budget layer.
 */
#include "engine/net/byte_budget_stream.h"

#include <string>

namespace net {

namespace {

class ByteBudgetCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "byte budget"; }
    std::string message(int) const override { return "more bytes than the reply may hold"; }
};

}  // namespace

boost::beast::error_code make_error_code(ByteBudgetError e)
{
    // Static because error codes keep a pointer to their category and compare categories by
    // address.
    static const ByteBudgetCategory category;
    return {static_cast<int>(e), category};
}

void teardown(boost::beast::role_type role, ByteBudgetStream& stream, boost::beast::error_code& ec)
{
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace net
