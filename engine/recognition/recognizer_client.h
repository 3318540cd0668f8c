#pragma once
// A recognizer as the program asks it, whichever service it speaks to: the
// free one (google_recognizer.h) or an OpenAI-compatible transcription
// service (transcription_client.h). A phrase goes in and what the service
// made of it comes out; the connection is opened while the phrase is
// recorded; a failure is said once while it lasts.
#include "engine/base/stop_signal.h"
#include "engine/net/proxy_route.h"
#include "engine/recognition/recognizer_order.h"

#include <optional>
#include <string>
#include <vector>

namespace recognition {

class RecognizerClient {
public:
    virtual ~RecognizerClient() = default;

    // What the service made of a FLAC phrase recorded at `sample_rate_hz`
    // Hz; a failure's line names the recognizer. `stop` cuts short a wait
    // before a retry. Calls from several threads take turns.
    virtual Recognition recognize(const std::vector<unsigned char>& flac, int sample_rate_hz,
                                  const base::StopSignal& stop) = 0;

    // Opens the connection in the background (TCP and TLS; nothing is sent)
    // unless no request can be made. Returns at once.
    virtual void preconnect() = 0;
    // Closes the connection (the conversation is over).
    virtual void disconnect() = 0;

    // The failure last said, until the service answers again; nullopt while
    // it answers. Returns at once, even while a request is under way.
    virtual std::optional<std::string> failure() const = 0;
    // False when no request can ever be made (an address, key, setting or
    // proxy refused, whether or not this client said so): every phrase fails.
    virtual bool can_request() const = 0;

    // The way to the service (proxy_route.h); nullptr for an unusable address.
    virtual const net::ProxyRoute* route() const = 0;
};

// Whether a request may go along `route`: an unusable address has none, and
// a proxy that cannot be used carries nothing, nor may anything go around it.
inline bool route_usable(const net::ProxyRoute* route)
{
    return route && route->way != net::ProxyRoute::Way::refused;
}

}  // namespace recognition
