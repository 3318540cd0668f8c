#pragma once
// Which service addresses may be used without TLS. Every request carries a
// key, the user's voice or the conversation, so plain http:// and ws:// are
// for a server on this computer only: one missing letter in a setting must
// not send them across the network in the clear. A pure function.
#include <optional>
#include <string>
#include <string_view>

// Why `url`, the value of the setting named `setting`, must not be used: a
// plain http:// or ws:// address (also one with no scheme, which curl takes
// for http://) whose host is not loopback (localhost, 127.0.0.0/8, ::1), or
// a plain one that cannot be read. nullopt when it may be used as far as
// encryption goes: TLS, loopback, or a scheme the client will refuse itself.
std::optional<std::string> cleartext_refusal(std::string_view url, std::string_view setting);

// The same judgement of a host a client has read itself from its setting
// (`tls` false: plain `scheme`), so that what it connects to is what was
// judged whatever its parser makes of an odd address. IPv6 hosts with or
// without brackets.
std::optional<std::string> cleartext_host_refusal(bool tls, std::string_view scheme, std::string_view host,
                                                  std::string_view setting);
