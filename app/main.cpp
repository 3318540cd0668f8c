// Start-up: audio output, service clients, window, widgets, event loop.
#include "app/assets.h"
#include "app/conversations.h"
#include "app/main_window.h"
#include "app/services.h"
#include "engine/atomic_file.h"
#include "engine/console.h"
#include "engine/platform.h"
#include "engine/player.h"
#include "engine/settings.h"
#include "ui/typing_delay.h"

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    // 1. The conversation history belongs to the worker, which makes its own.

    // 2. The audio output stays open for the whole run, on the speaker
    // TAVROAI_SPEAKER names if it names one.
    const Settings settings = settings_from_environment();
    bool asked_speaker_stands = false;
    try {
        asked_speaker_stands = open_audio_output(settings.speaker);
    } catch (const std::exception& e) {
        diagnostic_line(std::string("tavroai: ") + e.what());
        return EXIT_FAILURE;
    }

    // The toolkit, and the state the window and the workers share.
    QApplication app(argc, argv);
    SharedState state;
    state.microphone.ask(settings.microphone);
    state.speaker.ask(asked_speaker_stands ? settings.speaker : std::string());

    // 3. The service clients; a server that closes a connection under a
    // write must not end the program. Temporary voice files left by a run
    // that ended while writing one go.
    remove_orphaned_temporary_files("voice.mp3");
    ignore_broken_pipe_signal();
    Services services(settings);

    // 4. The window, and the conversation control behind START, STOP and
    // BACK: each conversation's worker shows its replies and personality
    // switches in the window that started it.
    Conversations conversations(
        state, [&services, &state](WorkerView& window) { return services.turn_services(state, window); });
    MainWindow window(state, conversations);
    window.set_status_notices(services.notices());

    // 5. Header and mode label.
    window.create_header_and_mode_label();
    state.speed = default_typing_delay_ms;
    console_line("RUNNING UPDATED CODE");

    // 6. The personality starts as normal.
    state.speaking = false;
    state.chosen = &normal_personality();

    // 7. Icon, title, size, background, header and version.
    const std::string icon_path = asset_path("TavroAI.ico").string();
    QImageReader icon_reader(QString::fromStdString(icon_path));
    const QImage icon = icon_reader.read();
    if (icon.isNull()) {
        diagnostic_line("tavroai: cannot open the icon " + icon_path + ": " +
                        icon_reader.errorString().toStdString());
        std::fflush(stdout);
        std::_Exit(EXIT_FAILURE);
    }
    window.set_up_window(QIcon(QPixmap::fromImage(icon)));
    state.started = false;

    // 8. Every other widget, and the menu screen.
    window.create_remaining_widgets();
    window.window().show();

    // 9. Until the window is closed. A worker may still be inside a request
    // or a listen: end at once, without running destructors under it (nor
    // the calls it queued for the window), but not leaving the reply being
    // spoken on disk.
    const int status = app.exec();
    services.remove_voice_file();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
