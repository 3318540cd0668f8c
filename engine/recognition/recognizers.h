#pragma once
// The recognizers TAVROAI_RECOGNIZER orders, made once for the run (each
// keeps its connection, and its failure said, from one phrase to the next)
// and asked in that order by the rule of recognizer_order.h.
#include "engine/base/settings.h"
#include "engine/base/stop_signal.h"
#include "engine/recognition/recognizer_client.h"
#include "engine/recognition/recognizer_order.h"

#include <memory>
#include <string>
#include <vector>

namespace recognition {

class Recognizers {
public:
    // The clients `order` names, in it. Only they are made, so one left out
    // says nothing; each says as it is made why it can make no request, if
    // it cannot.
    Recognizers(const base::Settings& settings, const std::vector<base::RecognizerName>& order);
    ~Recognizers();

    // What they made of one phrase, each asked in turn while the one before
    // it failed.
    PhraseRecognition recognize(const std::vector<unsigned char>& flac, int sample_rate_hz,
                                const base::StopSignal& stop);

    // The first one's connection, and each next one's while the one before
    // it fails: one that will not be asked sees nothing. Returns at once:
    // it runs at each buffer of the phrase being recorded.
    void preconnect();
    // Closes every connection (the conversation is over).
    void disconnect();

    // The failure each one said and still stands, in their order.
    std::vector<std::string> failures() const;
    // The way to each one's service; nullptr for one without a usable address.
    std::vector<const net::ProxyRoute*> routes() const;

private:
    std::vector<std::unique_ptr<RecognizerClient>> clients_;
};

}  // namespace recognition
