#pragma once
// The program's one window: every widget of every screen, created once, and
// the handlers that switch screens and start, stop and leave conversations.
// A screen is a set of widgets placed at absolute pixel positions; changing
// screen places some widgets and hides the others, which keep their content.
#include "app/worker_view.h"
#include "engine/audio/audio_devices.h"
#include "engine/audio/player.h"
#include "engine/shared_state.h"
#include "ui/device_selectors.h"
#include "ui/status_line.h"
#include "ui/styled_widgets.h"

#include <QIcon>
#include <QObject>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Conversations;
class ReplyDisplay;

struct MainWindowOptions {
    // How long START stays disabled after BACK.
    std::chrono::milliseconds start_lockout{4000};
    // Run by STOP and BACK; BACK ignores its failure, STOP does not.
    std::function<void()> stop_playback = audio::stop_playback;
    // What the settings screen's selectors list each time it opens.
    DeviceNames list_microphones = [] { return list_audio_devices(audio::AudioDeviceKind::microphone); };
    DeviceNames list_speakers = [] { return list_audio_devices(audio::AudioDeviceKind::speaker); };
};

// Not a widget itself but the owner of the top-level one: BACK is `show`,
// which would hide QWidget::show(). A QObject, so that what a worker queues
// for the window is bound to it, and dropped by Qt if the window is gone
// before the UI thread runs it.
class MainWindow : public QObject, public WorkerView {
    Q_OBJECT
public:
    struct Widgets {
        StyledLabel* header_first = nullptr;
        StyledLabel* header_second = nullptr;
        StyledLabel* mode_label = nullptr;
        StyledLabel* version_label = nullptr;
        StyledTextBox* reply_box = nullptr;
        StyledLabel* colours_heading = nullptr;
        StyledLabel* fonts_heading = nullptr;
        StyledLabel* typing_hint = nullptr;
        StyledLabel* disclaimer = nullptr;
        // The conversation screen's one line on the turn's stage and failures.
        StyledLabel* status_line = nullptr;
        StyledEntry* speed_entry = nullptr;
        // The settings screen's device selectors and their labels.
        StyledLabel* microphone_label = nullptr;
        StyledLabel* speaker_label = nullptr;
        StyledChoice* microphone_choice = nullptr;
        StyledChoice* speaker_choice = nullptr;
        StyledTextBox* about_box = nullptr;
        StyledButton* forward_back = nullptr;
        StyledButton* backward_back = nullptr;
        StyledButton* stop = nullptr;
        StyledButton* settings = nullptr;
        // In the order of the settings screen's tables: Default, Blue, Red,
        // Yellow, Purple, White; then Default, Garamond, Segoe UI, Consolas,
        // Georgia, Verdana. Their handlers belong to the settings screen.
        std::array<StyledButton*, 6> colour_buttons{};
        std::array<StyledButton*, 6> font_buttons{};
        StyledButton* start = nullptr;
        StyledButton* about = nullptr;
        // Made anew at each START; null before the first or when the
        // picture could not be read.
        StyledLabel* picture = nullptr;
    };

    // START, STOP and BACK start and stop conversations through
    // `conversations`, which must outlive the window.
    MainWindow(SharedState& state, Conversations& conversations, MainWindowOptions options = {});
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Builds the window, every widget of every screen in stacking order, and
    // shows the menu screen: the one way the program and its tests make it.
    void create_all(const QIcon& icon);

    QWidget& window() { return window_; }
    const Widgets& widgets() const { return widgets_; }

    // `a`, the START handler: begins a conversation unless one is running (or
    // the system refuses its thread: then the menu stays).
    void a();
    // STOP: ends the conversation; the screen stays.
    void stop();
    // `show`, the BACK handler: ends the conversation, locks START for a
    // while and shows the menu.
    void show();
    // `hm`: hides START, ABOUT, both BACKs and SETTINGS.
    void hm();
    // SETTINGS: opens the settings screen, its device selectors listing the
    // devices there are now.
    void settings();
    // ABOUT: opens the about screen.
    void about();

    // On the UI thread: shows the personality's label.
    void set_mode_label(const Personality& personality);
    // On the UI thread: types a reply into the reply box.
    void show_text(const std::string& output);
    // On the UI thread: the status line's stage, or a failed turn's text;
    // ignored once the conversation is stopped, which the line says.
    void show_stage(base::TurnStage stage);
    void show_failure(const std::string& text);
    // The start-up notices the status line gives while all else is well.
    void set_status_notices(std::vector<std::string> notices);

    // From a conversation's worker (WorkerView); on the UI thread itself the
    // label changes at once.
    void set_mode_label_and_wait(const Personality& personality) override;
    void post_show_text(std::string output) override;
    void post_stage(base::TurnStage stage) override;
    void post_failure(std::string text) override;

private:
    // The order of creation: both header parts and the mode label; then the
    // icon, title, size, background and version label; then every other
    // widget, the handlers and the menu screen.
    void create_header_and_mode_label();
    void set_up_window(const QIcon& icon);
    void create_remaining_widgets();
    void make_picture();
    void bind_handlers();
    void update_status_line();

    SharedState& state_;
    Conversations& conversations_;
    MainWindowOptions options_;
    QWidget window_;
    Widgets widgets_;
    StatusLine status_;
    // Declared after the window, so it goes before the reply box it types into.
    std::unique_ptr<ReplyDisplay> reply_display_;
};
