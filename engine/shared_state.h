#pragma once
// The process-wide record shared by the UI thread and the conversation worker.
#include "engine/audio/device_choice.h"
#include "engine/personalities.h"

#include <atomic>

struct SharedState {
    // Both threads: while true, listening returns nothing at once.
    std::atomic<bool> speaking{false};
    // Set at start-up, then written only by the worker on a spoken switch.
    std::atomic<const Personality*> chosen{&normal_personality()};
    // Set at start-up from TAVROAI_MICROPHONE and TAVROAI_SPEAKER, then by
    // the settings screen; the worker reads them at each listen and reply.
    audio::DeviceChoice microphone;
    audio::DeviceChoice speaker;

    // UI thread only.
    bool started = false;  // a conversation runs; START is ignored meanwhile
    int speed = 35;        // typing delay of the reply display, in milliseconds
};
