#include "engine/voice/voice_file.h"

#include "engine/base/console.h"

#include <mutex>
#include <string>

namespace voice {

using namespace base;

struct VoiceFile::Record {
    std::filesystem::path path;
    std::function<void(std::string_view)> report;
    std::mutex mutex;
    std::optional<FileIdentity> on_disk;  // the last file written and not yet removed
    bool failure_said = false;
    bool closed = false;
};

VoiceFile::VoiceFile(std::filesystem::path path, std::function<void(std::string_view)> report)
    : record_(std::make_shared<Record>())
{
    record_->path = std::move(path);
    record_->report = std::move(report);
}

const std::filesystem::path& VoiceFile::path() const
{
    return record_->path;
}

std::optional<FileIdentity> VoiceFile::write(std::string_view audio) const
{
    Record& r = *record_;
    std::string failure;
    try {
        // Written outside the lock: close() at the end of the run waits for a
        // rename at most, never for the disk.
        PendingFile pending(r.path, audio);
        std::lock_guard lock(r.mutex);
        if (r.closed)
            return std::nullopt;
        r.on_disk = pending.commit();
        r.failure_said = false;
        return r.on_disk;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::lock_guard lock(r.mutex);
    if (r.failure_said || r.closed)
        return std::nullopt;
    r.failure_said = true;
    const std::string line = "cannot write the voice file: " + failure + "; replies are still spoken";
    if (r.report)
        r.report(line);
    else
        diagnostic_line("tavroai: " + line);
    return std::nullopt;
}

void VoiceFile::remove(const FileIdentity& written) const
{
    Record& r = *record_;
    std::lock_guard lock(r.mutex);
    remove_if_same(r.path, written);  // someone else's file under the name stays
    if (r.on_disk == written)
        r.on_disk.reset();
}

void VoiceFile::close() const
{
    Record& r = *record_;
    std::lock_guard lock(r.mutex);
    r.closed = true;
    if (r.on_disk)
        remove_if_same(r.path, *r.on_disk);
    r.on_disk.reset();
}

}  // namespace voice
