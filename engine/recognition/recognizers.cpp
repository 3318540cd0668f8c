/*
 * Makes one client for each name, in order, and keeps that order in everything it does with them.
 * For a phrase, recognize wraps the clients as plain steps and leaves the choice between them to
 * recognize_in_order; preconnect follows the same fall-back by the failures already known, so the
 * connections opened are those the next phrase is likely to need.
 */
#include "engine/recognition/recognizers.h"

#include "engine/recognition/google_recognizer.h"
#include "engine/recognition/transcription_client.h"

#include <stdexcept>

namespace recognition {

namespace {

std::unique_ptr<RecognizerClient> client_named(base::RecognizerName name, const base::Settings& settings)
{
    switch (name) {
    case base::RecognizerName::google:
        return std::make_unique<GoogleRecognizer>(settings);
    case base::RecognizerName::whisper:
        return std::make_unique<TranscriptionClient>(settings);
    }
    // Reached only by a value that is none of the cases above.
    throw std::invalid_argument("no such recognizer");
}

}  // namespace

Recognizers::Recognizers(const base::Settings& settings, const std::vector<base::RecognizerName>& order)
{
    for (const base::RecognizerName name : order)
        clients_.push_back(client_named(name, settings));
}

Recognizers::~Recognizers() = default;

PhraseRecognition Recognizers::recognize(const std::vector<unsigned char>& flac, int sample_rate_hz,
                                         const base::StopSignal& stop)
{
    std::vector<RecognizeStep> steps;
    // The steps hold references to the elements of `clients_` and to `stop`; they are used up
    // before this call returns, and the vector does not change after construction.
    for (const auto& client : clients_)
        steps.emplace_back([&client, &stop](const std::vector<unsigned char>& phrase, int rate) {
            return client->recognize(phrase, rate, stop);
        });
    return recognize_in_order(steps, flac, sample_rate_hz);
}

void Recognizers::preconnect()
{
    for (const auto& client : clients_) {
        client->preconnect();
        // Both checks are needed: a client may be unable to make requests and yet report no
        // failure, as with a refused chat key. If the first client is failing and the second is
        // well, both are connected and a third is left alone.
        if (client->can_request() && !client->failure())
            return;
    }
}

void Recognizers::disconnect()
{
    for (const auto& client : clients_)
        client->disconnect();
}

std::vector<std::string> Recognizers::failures() const
{
    std::vector<std::string> said;
    for (const auto& client : clients_)
        if (std::optional<std::string> failure = client->failure())
            said.push_back(std::move(*failure));
    return said;
}

std::vector<const net::ProxyRoute*> Recognizers::routes() const
{
    std::vector<const net::ProxyRoute*> ways;
    // A nullptr is kept, so entry i belongs to client i.
    for (const auto& client : clients_)
        ways.push_back(client->route());
    return ways;
}

}  // namespace recognition
