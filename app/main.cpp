// Start-up: the audio output, the service clients, the window, the event
// loop. The order is the user's: a missing speaker or icon ends the program
// before any window shows, and the console says "RUNNING UPDATED CODE" once
// the services are ready.
#include "app/assets.h"
#include "app/conversations.h"
#include "app/main_window.h"
#include "app/services.h"
#include "engine/audio/player.h"
#include "engine/base/atomic_file.h"
#include "engine/base/console.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"

#include <QApplication>
#include <QImageReader>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace base;
using namespace audio;

namespace {

// Ends the program with `line` on standard error, before any destructor
// runs under a worker or the toolkit.
[[noreturn]] void end_with(const std::string& line)
{
    diagnostic_line("tavroai: " + line);
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
}

QIcon window_icon()
{
    const std::string path = asset_path("TavroAI.ico").string();
    QImageReader reader(QString::fromStdString(path));
    const QImage icon = reader.read();
    if (icon.isNull())
        end_with("cannot open the icon " + path + ": " + reader.errorString().toStdString());
    return QIcon(QPixmap::fromImage(icon));
}

}  // namespace

int main(int argc, char** argv)
{
    const Settings settings = settings_from_environment();
    // Open for the whole run, on the speaker TAVROAI_SPEAKER names if it
    // names one that can be opened.
    bool asked_speaker_opened = false;
    try {
        asked_speaker_opened = open_audio_output(settings.speaker);
    } catch (const std::exception& e) {
        end_with(e.what());
    }

    QApplication app(argc, argv);
    SharedState state;
    state.microphone.ask(settings.microphone);
    state.speaker.ask(asked_speaker_opened ? settings.speaker : std::string());

    // A server that closes a connection under a write must not end the
    // program; temporary voice files of a run killed while writing go.
    ignore_broken_pipe_signal();
    remove_orphaned_temporary_files("voice.mp3");
    Services services(settings);
    // Each conversation's worker shows its replies and switches in the
    // window that started it.
    Conversations conversations(
        state, [&services, &state](WorkerView& window) { return services.turn_services(state, window); });
    MainWindow window(state, conversations);
    window.set_status_notices(services.notices());
    console_line("RUNNING UPDATED CODE");
    window.create_all(window_icon());
    window.window().show();

    // Until the window is closed. A worker may still be inside a request or
    // a listen: end at once, without running destructors under it (nor the
    // calls it queued for the window), but not leaving the reply being
    // spoken on disk.
    const int status = app.exec();
    services.remove_voice_file();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
