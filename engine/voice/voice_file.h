#pragma once
// The voice file, "voice.mp3": each spoken reply is written there whole and
// removed after playback, but only while the name still refers to the file
// this program wrote: another program in the same folder (two started from
// a desktop menu both run in the home folder) may have written its own since.
// Playback never reads it back (see speech.h). A handle: copies share one
// record, which const members change too.
#include "engine/base/atomic_file.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace voice {

class VoiceFile {
public:
    // `report` takes the one-line diagnostic of a failed write; empty:
    // standard error.
    explicit VoiceFile(std::filesystem::path path = "voice.mp3",
                       std::function<void(std::string_view)> report = {});

    const std::filesystem::path& path() const;

    // Writes `audio` under the name, replacing what is there, and returns
    // what it wrote; nullopt when it cannot (said once, and again only after
    // a write has worked) or after close().
    std::optional<base::FileIdentity> write(std::string_view audio) const;

    // Removes the file `written` while the name still refers to it.
    void remove(const base::FileIdentity& written) const;

    // For the end of the run: removes the last file written while it is still
    // there and ours (after a failed playback too), and writes no more.
    void close() const;

private:
    struct Record;
    std::shared_ptr<Record> record_;
};

}  // namespace voice
