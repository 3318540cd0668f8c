/*
 * Builds the main window's widgets, connects them to the handlers behind START, STOP, BACK,
 * SETTINGS and ABOUT, and brings a worker's output onto the UI thread. create_all must come first,
 * because the handlers use the pointers in widgets_, which are null until then. A click runs
 * through run_guarded to a handler, which changes state_.started, tells conversations_ to start or
 * stop, and then places and hides widgets. In the other direction a worker calls the post
 * functions, which queue show_text, show_stage or show_failure, or set_mode_label_and_wait, which
 * blocks it. The stage and failure functions check state_.started, so what is queued does not
 * overwrite a stopped line.
 */
#include "app/main_window.h"

#include "app/assets.h"
#include "app/conversations.h"
#include "app/handler_guard.h"
#include "app/window_descriptions.h"
#include "app/window_keys.h"
#include "app/window_screens.h"
#include "engine/base/console.h"
#include "ui/about_screen.h"
#include "ui/accessibility.h"
#include "ui/fonts.h"
#include "ui/placement.h"
#include "ui/reply_display.h"
#include "ui/settings_screen.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QTextDocument>
#include <QPixmap>
#include <QThread>
#include <QTimer>

using namespace base;
using namespace window_screens;

namespace {

const QColor black(0, 0, 0);

WidgetStyle label_style(std::string_view foreground, std::string_view family, int points)
{
    // Labels share the window's black and the default border and band, so only colour, family and
    // size vary.
    return {colour(foreground), black, window_font(family, points), default_label_border_px, default_label_band_px};
}

// The last three parameters are all plain ints, so swapping two still compiles. The order is
// points, border, band: START passes 30, 20, 10.
WidgetStyle widget_style(std::string_view foreground, std::string_view background, std::string_view family, int points,
                         int border_px, int band_px)
{
    return {colour(foreground), colour(background), window_font(family, points), border_px, band_px};
}

// A new widget of `window`, hidden until a screen places it.
template <typename Widget, typename... Arguments>
Widget* create_hidden(QWidget& window, Arguments&&... arguments)
{
    // The window goes in as the last constructor argument, so a widget type used here must take
    // its parent last. As the parent it also owns the widget: the pointers in widgets_ own nothing
    // and must not be used after window_ is gone.
    auto* widget = new Widget(std::forward<Arguments>(arguments)..., &window);
    // Qt shows a window's children along with it unless they were hidden explicitly, so without
    // this every screen's widgets would appear at once.
    widget->hide();
    return widget;
}

// The status line stays one line inside the 1000-pixel window from its x of
// 14: a longer text (a long failure with its quoted reply) is cut with an
// ellipsis. The label adds its border and padding to this.
constexpr int status_text_max_px = 960;

// How the START console line writes a flag.
const char* true_or_false(bool flag)
{
    // Spelled as last_worker_alive() spells it, so both halves of the line read alike.
    return flag ? "True" : "False";
}

}  // namespace

// Makes no child widgets, but window_ is a QWidget member, so the QApplication must exist before
// this object does.
MainWindow::MainWindow(SharedState& state, Conversations& conversations, MainWindowOptions options)
    : state_(state), conversations_(conversations), options_(std::move(options))
{
}

// Defaulted here and not in the header, where ReplyDisplay is only declared: unique_ptr needs the
// complete type to delete it.
MainWindow::~MainWindow() = default;

// ---------------------------------------------------------------- start-up

void MainWindow::create_header_and_mode_label()
{
    widgets_.header_first = create_hidden<StyledLabel>(window_, "Tavro", label_style("#005eff", "garamond", 90));
    widgets_.header_second = create_hidden<StyledLabel>(window_, "AI", label_style("#1eff00", "garamond", 90));
    widgets_.mode_label = create_hidden<StyledLabel>(window_, "NORMAL", label_style("#ffffff", "impact", 20));
    place_ahead(widgets_, menu_screen, widget_in<&Widgets::mode_label>);
}

void MainWindow::set_up_window(const QIcon& icon)
{
    // Also the default of any later top-level window.
    QApplication::setWindowIcon(icon);
    window_.setWindowIcon(icon);
    window_.setWindowTitle("tavroAI");
    // A starting size, not a fixed one; status_text_max_px is worked out for this width.
    window_.resize(1000, 800);
    QPalette background = window_.palette();
    background.setColor(QPalette::Window, black);
    window_.setPalette(background);
    window_.setAutoFillBackground(true);

    // Created ahead of the other remaining widgets because the placing that follows works on the
    // pointers in widgets_.
    widgets_.version_label = create_hidden<StyledLabel>(window_, "V1.1", label_style("#ffffff", "Arial", 20));
    place_screen(widgets_, header_and_version);
}

void MainWindow::create_remaining_widgets()
{
    // Creation order is stacking order: a later widget lies above an earlier one.
    widgets_.reply_box = create_hidden<StyledTextBox>(window_, widget_style("#11ff00", "black", "impact", 20, 0, 0));
    widgets_.colours_heading = create_hidden<StyledLabel>(window_, "Colors:", label_style("#11ff00", "impact", 40));
    widgets_.fonts_heading = create_hidden<StyledLabel>(window_, "Fonts:", label_style("#11ff00", "impact", 40));
    widgets_.typing_hint = create_hidden<StyledLabel>(
        window_,
        "This will decide the typing speed of tavroai, max is 100ms and normally 35ms (make sure to click enter!)",
        label_style("#ffffff", "impact", 15));
    widgets_.disclaimer = create_hidden<StyledLabel>(
        window_,
        QString::fromUtf8("TavroAI can make mistakes and might take a while to respond, be patient\xF0\x9F\x98\xA1!"),
        label_style("#ffffff", "impact", 15));
    widgets_.status_line = create_hidden<StyledLabel>(window_, "", label_style("#ffffff", "verdana", 12));
    widgets_.status_line->setTextFormat(Qt::PlainText);  // it quotes services, which may send markup
    widgets_.speed_entry =
        create_hidden<StyledEntry>(window_, widget_style("#ffffff", "black", "impact", 15, 10, 3), 20);
    widgets_.microphone_label =
        create_hidden<StyledLabel>(window_, "Microphone:", label_style("#ffffff", "impact", 15));
    widgets_.microphone_choice =
        create_hidden<StyledChoice>(window_, widget_style("#ffffff", "black", "impact", 15, 10, 3), 32);
    widgets_.speaker_label = create_hidden<StyledLabel>(window_, "Speaker:", label_style("#ffffff", "impact", 15));
    widgets_.speaker_choice =
        create_hidden<StyledChoice>(window_, widget_style("#ffffff", "black", "impact", 15, 10, 3), 32);
    // Each label names its selector to assistive technology too.
    widgets_.microphone_label->setBuddy(widgets_.microphone_choice);
    widgets_.speaker_label->setBuddy(widgets_.speaker_choice);
    widgets_.about_box = create_hidden<StyledTextBox>(window_, widget_style("#fff200", "black", "impact", 17, 0, 0));
    widgets_.forward_back =
        create_hidden<StyledButton>(window_, ">>BACK", widget_style("#ffffff", "black", "impact", 30, 10, 10));
    widgets_.backward_back =
        create_hidden<StyledButton>(window_, "<<BACK", widget_style("#ffffff", "black", "impact", 30, 10, 10));
    widgets_.stop =
        create_hidden<StyledButton>(window_, "STOP", widget_style("#ff0000", "#554e4e", "impact", 20, 10, 10));
    widgets_.settings =
        create_hidden<StyledButton>(window_, "SETTINGS", widget_style("#ffe8e8", "#5a5454", "impact", 20, 10, 20));
    // Each colour button is drawn in its colour, each font button in its face.
    for (size_t i = 0; i < colour_choices.size(); ++i) {
        // The table entry and its button share the index i, here, in bind_handlers() and in
        // settings(). The table may not have more entries than the array in Widgets has places,
        // and the same holds for the fonts.
        const ColourChoice& choice = colour_choices[i];
        widgets_.colour_buttons[i] = create_hidden<StyledButton>(
            window_, choice.text, widget_style(choice.colour, "black", "impact", 25, 5, 10));
    }
    for (size_t i = 0; i < font_choices.size(); ++i) {
        const FontChoice& choice = font_choices[i];
        widgets_.font_buttons[i] = create_hidden<StyledButton>(
            window_, choice.text, widget_style("#ffffff", "black", choice.own_family, 25, 5, 10));
    }
    widgets_.start =
        create_hidden<StyledButton>(window_, "START TAVROAI", widget_style("#11ff00", "#1f1c1c", "impact", 30, 20, 10));
    widgets_.about =
        create_hidden<StyledButton>(window_, "ABOUT TAVROAI", widget_style("#f6ff00", "#1f1c1c", "impact", 30, 20, 10));

    // Needs the reply box to exist already. It is given the same state_.speed that the speed
    // entry's handler passes to gv.
    reply_display_ = std::make_unique<ReplyDisplay>(*widgets_.reply_box, state_.speed);

    place(widgets_, reply_box_at_start_up);
    // This and the two calls after it take the widget pointers as they are now, so a widget
    // created later would be left without its handler.
    bind_handlers();
    describe_widgets(widgets_);
    bind_keyboard(window_, widgets_);
    place_screen(widgets_, menu_screen);  // the mode label is already there
}

void MainWindow::create_all(const QIcon& icon)
{
    // The three steps depend on this order, for stacking and for the pointers each one uses. Call
    // this once: a second call would make a second set of widgets and lose the pointers to the
    // first.
    create_header_and_mode_label();
    set_up_window(icon);
    create_remaining_widgets();
}

void MainWindow::bind_handlers()
{
    // The connection outlives this function, so it copies the button's name pointer and the
    // handler; the names must be string literals or live as long. The inner lambda may capture by
    // reference because run_guarded calls it before returning.
    auto on_click = [this](StyledButton* button, const char* what, void (MainWindow::*handler)()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, what, handler] { run_guarded(what, [&] { (this->*handler)(); }); });
    };
    on_click(widgets_.start, "START", &MainWindow::a);
    on_click(widgets_.stop, "STOP", &MainWindow::stop);
    on_click(widgets_.forward_back, ">>BACK", &MainWindow::show);
    on_click(widgets_.backward_back, "<<BACK", &MainWindow::show);
    on_click(widgets_.settings, "SETTINGS", &MainWindow::settings);
    on_click(widgets_.about, "ABOUT", &MainWindow::about);
    for (size_t i = 0; i < colour_choices.size(); ++i)
        connect(widgets_.colour_buttons[i], &QAbstractButton::clicked, this, [this, i] {
            // The index is captured by value, since the loop variable is gone by the time of a
            // click.
            run_guarded("colour", [&] { apply_colour(*widgets_.reply_box, colour_choices[i]); });
        });
    for (size_t i = 0; i < font_choices.size(); ++i)
        connect(widgets_.font_buttons[i], &QAbstractButton::clicked, this, [this, i] {
            run_guarded("font", [&] { apply_font(*widgets_.reply_box, font_choices[i]); });
        });
    connect(widgets_.speed_entry, &QLineEdit::returnPressed, this,
            [this] { run_guarded("typing speed", [&] { gv(*widgets_.speed_entry, state_.speed); }); });
    // A choice the user makes, not the one the screen shows as it opens,
    // applies from the next listen and the next reply.
    connect(widgets_.microphone_choice, &QComboBox::activated, this, [this] {
        run_guarded("microphone", [&] { state_.microphone.ask(asked_by_selection(*widgets_.microphone_choice)); });
    });
    connect(widgets_.speaker_choice, &QComboBox::activated, this, [this] {
        run_guarded("speaker", [&] { state_.speaker.ask(asked_by_selection(*widgets_.speaker_choice)); });
    });

    // The two actions are copied into the connections, so whatever they capture must be held by
    // value or outlive the buttons.
    auto on_hover = [this](StyledButton* button, const char* what, std::function<void()> entered,
                           std::function<void()> left) {
        connect(button, &StyledButton::pointer_entered, this, [what, entered] { run_guarded(what, entered); });
        connect(button, &StyledButton::pointer_left, this, [what, left] { run_guarded(what, left); });
    };
    const QColor hovered = colour("#6F716F");
    // The same colour START and ABOUT are created with. If the two differed, a button would not
    // return to its first look after the pointer leaves.
    const QColor resting = colour("#1f1c1c");
    for (StyledButton* button : {widgets_.start, widgets_.about}) {
        on_hover(
            button, "hover", [button, hovered] { button->set_background(hovered); },
            [button, resting] { button->set_background(resting); });
    }
    on_hover(
        widgets_.stop, "STOP hover",
        [this] {
            // Text of nothing but spaces or line breaks counts as empty. The box keeps its last
            // reply between conversations, so an earlier reply is enough to keep the STOP caption.
            if (widgets_.reply_box->toPlainText().trimmed().isEmpty())
                widgets_.stop->set_text("theres nothing to stop yet dumahh");
        },
        [this] { widgets_.stop->set_text("STOP"); });
}

// ---------------------------------------------------------------- the handlers

void MainWindow::a()
{
    // Written before the check below, so a press that changes nothing is logged too. The first
    // press gives "started: False thread alive: None".
    console_line(std::string("started: ") + true_or_false(state_.started) +
                 " thread alive: " + conversations_.last_worker_alive());
    // Only the flag decides, not the worker: after STOP the old worker may still be alive, and the
    // new one then waits for its turn inside Conversations.
    if (state_.started)
        return;
    state_.started = true;
    // show() leaves this true. It is cleared before the thread starts, because the new worker
    // shares state_ and could otherwise meet the old value.
    state_.speaking = false;
    // The new conversation comes with a stop signal of its own, clear.
    if (!conversations_.start(*this)) {
        state_.started = false;  // said on the console; the menu stays and START works again
        return;
    }
    hm();
    make_picture();
    // The worker may have posted a stage already, but that call is queued until this handler
    // returns, so it comes after the start and is not overwritten by it.
    status_.start();
    update_status_line();
    // The last reply stays in the box until a new one replaces it.
    place_screen(widgets_, conversation_screen);
}

void MainWindow::make_picture()
{
    // Deleting a child also takes it out of its parent, so the window does not delete it again.
    // Before the first START this deletes null, which does nothing.
    delete widgets_.picture;
    // Cleared at once, because the return for an unreadable picture would otherwise leave a
    // pointer to the deleted label.
    widgets_.picture = nullptr;
    const QString path = QString::fromStdString(asset_path("TavroAI.jpg").string());
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull()) {
        diagnostic_line("tavroai: cannot show the assistant picture " + path.toStdString() + ": " +
                        reader.errorString().toStdString());
        return;
    }
    // Stretched to a square whatever its shape: a 300 by 200 picture becomes 150 by 150.
    const QPixmap scaled = QPixmap::fromImage(image.scaled(150, 150, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    WidgetStyle look{QColor(255, 255, 255), black, widgets_.mode_label->font(), default_label_border_px,
                     default_label_band_px};
    // Made after all the other widgets, so it lies above them. It stays invisible until shown, as
    // Qt does not show a child added to a window already visible.
    widgets_.picture = new StyledLabel(scaled, look, &window_);
    describe_picture(*widgets_.picture);
}

void MainWindow::stop()
{
    // Cleared first, so that a stage or failure still queued does not replace the stopped text.
    state_.started = false;
    conversations_.stop();
    status_.stop();
    update_status_line();
    // Last because it may throw: by then the worker has its signal and the line is updated, and
    // the guard around the click reports the error.
    options_.stop_playback();
}

void MainWindow::show()
{
    // A worker that reaches listening again gets nothing and then sees it is stopped.
    state_.speaking = true;
    try {
        options_.stop_playback();
    } catch (...) {
        // Nothing may be playing; BACK goes on regardless.
    }
    conversations_.stop();
    state_.started = false;

    // Each BACK re-enables START after its own delay, whatever BACKs follow.
    StyledButton* start = widgets_.start;
    // With the default delay, a BACK at 0 s and another at 3 s enable START at 4 s; the second
    // timer, at 7 s, finds it enabled already.
    start->setEnabled(false);
    // The number is fixed text that matches the default start_lockout; change the two together.
    start->set_text("DISABLED: WAIT 4 SEC");
    // A precise timer: a coarse one may fire up to 5 % (200 ms) off.
    QTimer::singleShot(options_.start_lockout, Qt::PreciseTimer, this, [start] {
        // The timer is bound to this object, so Qt drops the call if the window is destroyed first
        // and the button pointer is not used after its widget.
        run_guarded("START lock-out", [start] {
            start->setEnabled(true);
            start->set_text("START TAVROAI");
        });
    });

    // Placing comes before hiding here, so a widget in both lists ends up hidden. settings() and
    // about() hide first, so there it ends up visible.
    place_screen(widgets_, menu_screen);
    hide_all(widgets_, hidden_by_back);
    for (StyledButton* button : widgets_.colour_buttons)
        hide(button);
    for (StyledButton* button : widgets_.font_buttons)
        hide(button);
}

void MainWindow::hm()
{
    // Places nothing itself; a() puts the conversation screen up afterwards.
    hide_all(widgets_, hidden_by_hm);
}

void MainWindow::settings()
{
    hide_all(widgets_, hidden_by_settings);
    place_screen(widgets_, settings_screen);
    // The positions of these buttons come from the choice tables, so they are placed one by one;
    // show() hides them the same way.
    for (size_t i = 0; i < colour_choices.size(); ++i)
        place(*widgets_.colour_buttons[i], colour_choices[i].place);
    for (size_t i = 0; i < font_choices.size(); ++i)
        place(*widgets_.font_buttons[i], font_choices[i].place);
    // The selector is given the device asked for, which need not be the one in use.
    fill_device_selector(*widgets_.microphone_choice, options_.list_microphones(), state_.microphone.asked());
    fill_device_selector(*widgets_.speaker_choice, options_.list_speakers(), state_.speaker.asked());
}

void MainWindow::about()
{
    hide_all(widgets_, hidden_by_about);
    // Filled before it is placed, so the box appears with its text.
    show_about_text(*widgets_.about_box);
    place_screen(widgets_, about_screen);
}

// ---------------------------------------------------------------- what the worker shows

void MainWindow::set_mode_label(const Personality& personality)
{
    run_guarded("mode label", [&] {
        const QString label =
            QString::fromUtf8(personality.label.data(), static_cast<qsizetype>(personality.label.size()));
        // The visible text and the name given to assistive technology are set together, so that
        // they stay in step.
        widgets_.mode_label->set_text(label);
        widgets_.mode_label->set_foreground(colour(personality.colour));
        announce_name(*widgets_.mode_label, mode_label_name(label));
    });
}

void MainWindow::show_text(const std::string& output)
{
    // Unlike show_stage, this does not look at state_.started: a reply already queued when STOP is
    // pressed is still passed on.
    run_guarded("reply display", [&] { reply_display_->show_text(output); });
}

void MainWindow::show_stage(TurnStage stage)
{
    run_guarded("status line", [&] {
        // Tested when the queued call runs, not when the worker posts it, so a stage posted just
        // before STOP and run just after it is dropped.
        if (!state_.started)
            return;
        status_.enter(stage);
        update_status_line();
    });
}

void MainWindow::show_failure(const std::string& text)
{
    run_guarded("status line", [&] {
        if (!state_.started)
            return;
        status_.fail(text);
        update_status_line();
    });
}

void MainWindow::set_status_notices(std::vector<std::string> notices)
{
    // Only stores the notices; they can show from the next update_status_line(). main() calls this
    // before create_all, when the status label is still null, so the line cannot be redrawn here.
    status_.set_notices(std::move(notices));
}

void MainWindow::update_status_line()
{
    StyledLabel* label = widgets_.status_line;
    QString text = QString::fromStdString(status_.text());
    // The console leaves these to the terminal; in a label they break the line.
    text.replace(QChar::LineSeparator, u' ').replace(QChar::ParagraphSeparator, u' ');
    // Measured in pixels with the label's own font, so the limit holds for wide and narrow letters
    // alike; a text that fits is left whole.
    label->set_text(QFontMetrics(label->style_of().font).elidedText(text, Qt::ElideRight, status_text_max_px));
    label->setToolTip(Qt::convertFromPlainText(text));  // the whole text, and never as markup
    announce_description(*label, text);  // a screen reader says each stage and failure
}

// The queued lambda may hold the personality by reference because the caller stays blocked until
// it has run. The post functions below do not wait, so they must carry their own copy.
void MainWindow::set_mode_label_and_wait(const Personality& personality)
{
    // Waiting on the UI thread for itself would never end.
    if (QThread::currentThread() == thread()) {
        set_mode_label(personality);
        return;
    }
    // The UI thread never waits on a worker, so this wait cannot deadlock.
    QMetaObject::invokeMethod(
        this, [this, &personality] { set_mode_label(personality); }, Qt::BlockingQueuedConnection);
}

void MainWindow::post_show_text(std::string output)
{
    // Queued even when called on the UI thread, so the text is not shown before this returns.
    // Calls posted from one thread run in the order they were posted.
    QMetaObject::invokeMethod(
        this, [this, output = std::move(output)] { show_text(output); }, Qt::QueuedConnection);
}

void MainWindow::post_stage(TurnStage stage)
{
    QMetaObject::invokeMethod(
        this, [this, stage] { show_stage(stage); }, Qt::QueuedConnection);
}

void MainWindow::post_failure(std::string text)
{
    // The text moves into the queued call, since the worker may be finished with its own string
    // long before the UI thread runs this.
    QMetaObject::invokeMethod(
        this, [this, text = std::move(text)] { show_failure(text); }, Qt::QueuedConnection);
}
