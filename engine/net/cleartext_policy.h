#pragma once
// Which service addresses may be used without TLS. Every request carries a
// key, the user's voice or the conversation, so plain http:// and ws:// are
// for a server on this computer only: one missing letter in a setting must
// not send them across the network in the clear. A pure function.
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Why `url`, the value of the setting named `setting`, must not be used: a
// plain http:// or ws:// address (also one with no scheme, which reads as
// http://) whose host is not loopback (localhost, 127.0.0.0/8, ::1), or
// a plain one that cannot be read. nullopt when it may be used as far as
// encryption goes: TLS, loopback, or a scheme the client will refuse itself.
std::optional<std::string> cleartext_refusal(std::string_view url, std::string_view setting);

// Whether `host`, as the URL reader gives it (IPv4 addresses in every form
// already dotted-quad, IPv6 ones with or without brackets), is this
// computer: localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace net
