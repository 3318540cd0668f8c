#pragma once
// What an OpenAI-compatible service says in an error body, the chat's and
// the transcription service's alike: {"error":{"message":..,"code":..}} or
// {"error":".."}. A pure function.
#include <string>
#include <string_view>

namespace net {

struct ServiceError {
    std::string message;  // the service's own explanation; empty when it gives none
    std::string code;     // the error's `code`, e.g. "context_length_exceeded"; empty when none
};

ServiceError read_service_error(std::string_view body);

}  // namespace net
