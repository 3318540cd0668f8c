#pragma once
// The program's one window: every widget of every screen, created once, and
// the handlers that switch screens and start, stop and leave conversations.
// A screen is a set of widgets placed at absolute pixel positions; changing
// screen places some widgets and hides the others, which keep their content.
#include "app/styled_widgets.h"
#include "engine/player.h"
#include "engine/shared_state.h"

#include <QIcon>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class Conversations;
class ReplyDisplay;

struct MainWindowOptions {
    // How long START stays disabled after BACK.
    std::chrono::milliseconds start_lockout_ms{4000};
    // Run by STOP and BACK; BACK ignores its failure, STOP does not.
    std::function<void()> stop_playback = ::stop_playback;
};

class MainWindow {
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
        StyledEntry* speed_entry = nullptr;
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

    explicit MainWindow(SharedState& state, MainWindowOptions options = {});
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // START, STOP and BACK start and stop conversations through this; set
    // before the window is shown.
    void set_conversations(Conversations& conversations);

    // Start-up builds the window in three phases, with other start-up steps
    // between them.
    // Creates both header parts and the mode label; places the mode label.
    void create_header_and_mode_label();
    // Sets icon, title, size and background; places the first header part,
    // creates and places the version label, places the second header part.
    void set_up_window(const QIcon& icon);
    // Creates every other widget in stacking order, binds the handlers and
    // shows the menu screen.
    void create_remaining_widgets();
    // The three phases in a row.
    void create_all(const QIcon& icon);

    QWidget& window() { return *window_; }
    const Widgets& widgets() const { return w_; }

    // START: begins a conversation unless one is running (or the system
    // refuses its thread: then the menu stays).
    void a();
    // STOP: ends the conversation; the screen stays.
    void stop();
    // BACK: ends the conversation, locks START for a while, shows the menu.
    void show();
    // Hides START, ABOUT, both BACKs and SETTINGS.
    void hm();
    // SETTINGS: opens the settings screen.
    void settings();
    // ABOUT: opens the about screen.
    void about();

    // For the worker, on the UI thread: show the personality's label.
    void set_mode_label(const Personality& p);
    // For the worker, on the UI thread: show a reply in the reply box.
    void show_text(const std::string& output);

private:
    Conversations& conversations();
    void make_picture();
    void bind_handlers();

    SharedState& state_;
    MainWindowOptions options_;
    Conversations* conversations_ = nullptr;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<ReplyDisplay> reply_display_;
    Widgets w_;
};
