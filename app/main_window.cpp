#include "app/main_window.h"

#include "app/conversations.h"
#include "ui/fonts.h"
#include "ui/settings_screen.h"
#include "app/handler_guard.h"
#include "app/placement.h"
#include "ui/reply_display.h"

#include <QApplication>
#include <iterator>
#include <stdexcept>

namespace {

const QColor black(0, 0, 0);

WidgetStyle label_style(std::string_view fg, std::string_view family, int points)
{
    return {colour(fg), black, window_font(family, points), default_label_border_px, default_label_band_px};
}

WidgetStyle style(std::string_view fg, std::string_view bg, std::string_view family, int points, int border_px,
                  int band_px)
{
    return {colour(fg), colour(bg), window_font(family, points), border_px, band_px};
}

template <typename W>
W* hidden(W* w)
{
    w->hide();
    return w;
}

}  // namespace

MainWindow::MainWindow(SharedState& state, MainWindowOptions options)
    : state_(state), options_(std::move(options)), window_(std::make_unique<QWidget>())
{
}

MainWindow::~MainWindow() = default;

void MainWindow::set_conversations(Conversations& conversations)
{
    conversations_ = &conversations;
}

Conversations& MainWindow::conversations()
{
    if (!conversations_)
        throw std::logic_error("no conversation control attached to the window");
    return *conversations_;
}

void MainWindow::create_header_and_mode_label()
{
    QWidget* win = window_.get();
    w_.header_first = hidden(new StyledLabel("Tavro", label_style("#005eff", "garamond", 90), win));
    w_.header_second = hidden(new StyledLabel("AI", label_style("#1eff00", "garamond", 90), win));
    w_.mode_label = hidden(new StyledLabel("NORMAL", label_style("#ffffff", "impact", 20), win));
    place(w_.mode_label, 460, 120);
}

void MainWindow::set_up_window(const QIcon& icon)
{
    QWidget* win = window_.get();
    // Also the default of any later top-level window.
    QApplication::setWindowIcon(icon);
    win->setWindowIcon(icon);
    win->setWindowTitle("tavroAI");
    win->resize(1000, 800);
    QPalette pal = win->palette();
    pal.setColor(QPalette::Window, black);
    win->setPalette(pal);
    win->setAutoFillBackground(true);

    place(w_.header_first, 320, 0);
    w_.version_label = hidden(new StyledLabel("V1.1", label_style("#ffffff", "Arial", 20), win));
    place(w_.version_label, 680, 80);
    place(w_.header_second, 550, 0);
}

void MainWindow::create_remaining_widgets()
{
    QWidget* win = window_.get();
    // Creation order is stacking order: a later widget lies above an earlier one.
    w_.reply_box = hidden(new StyledTextBox(style("#11ff00", "black", "impact", 20, 0, 0), win));
    w_.colours_heading = hidden(new StyledLabel("Colors:", label_style("#11ff00", "impact", 40), win));
    w_.fonts_heading = hidden(new StyledLabel("Fonts:", label_style("#11ff00", "impact", 40), win));
    w_.typing_hint = hidden(new StyledLabel(
        "This will decide the typing speed of tavroai, max is 100ms and normally 35ms (make sure to click enter!)",
        label_style("#ffffff", "impact", 15), win));
    w_.disclaimer = hidden(new StyledLabel(
        QString::fromUtf8("TavroAI can make mistakes and might take a while to respond, be patient\xF0\x9F\x98\xA1!"),
        label_style("#ffffff", "impact", 15), win));
    w_.speed_entry = hidden(new StyledEntry(style("#ffffff", "black", "impact", 15, 10, 3), 20, win));
    w_.about_box = hidden(new StyledTextBox(style("#fff200", "black", "impact", 17, 0, 0), win));
    w_.forward_back = hidden(new StyledButton(">>BACK", style("#ffffff", "black", "impact", 30, 10, 10), win));
    w_.backward_back = hidden(new StyledButton("<<BACK", style("#ffffff", "black", "impact", 30, 10, 10), win));
    w_.stop = hidden(new StyledButton("STOP", style("#ff0000", "#554e4e", "impact", 20, 10, 10), win));
    w_.settings = hidden(new StyledButton("SETTINGS", style("#ffe8e8", "#5a5454", "impact", 20, 10, 20), win));
    // Each colour button is drawn in its colour, each font button in its face.
    for (size_t i = 0; i < colour_choices.size(); ++i) {
        const ColourChoice& c = colour_choices[i];
        w_.colour_buttons[i] = hidden(new StyledButton(c.text, style(c.colour, "black", "impact", 25, 5, 10), win));
    }
    for (size_t i = 0; i < font_choices.size(); ++i) {
        const FontChoice& f = font_choices[i];
        w_.font_buttons[i] = hidden(new StyledButton(f.text, style("#ffffff", "black", f.own_family, 25, 5, 10), win));
    }
    w_.start = hidden(new StyledButton("START TAVROAI", style("#11ff00", "#1f1c1c", "impact", 30, 20, 10), win));
    w_.about = hidden(new StyledButton("ABOUT TAVROAI", style("#f6ff00", "#1f1c1c", "impact", 30, 20, 10), win));

    reply_display_ = std::make_unique<ReplyDisplay>(*w_.reply_box, state_.speed);

    place(w_.reply_box, 0, 250, 1000, 300);
    place(w_.settings, 800, 650);
    bind_handlers();
    place(w_.start, 50, 200);
    place(w_.about, 680, 200);
}

void MainWindow::create_all(const QIcon& icon)
{
    create_header_and_mode_label();
    set_up_window(icon);
    create_remaining_widgets();
}

void MainWindow::bind_handlers()
{
    auto on_click = [this](StyledButton* button, const char* what, void (MainWindow::*handler)()) {
        QObject::connect(button, &QAbstractButton::clicked, window_.get(),
                         [this, what, handler] { run_guarded(what, [&] { (this->*handler)(); }); });
    };
    on_click(w_.start, "START", &MainWindow::a);
    on_click(w_.stop, "STOP", &MainWindow::stop);
    on_click(w_.forward_back, ">>BACK", &MainWindow::show);
    on_click(w_.backward_back, "<<BACK", &MainWindow::show);
    on_click(w_.settings, "SETTINGS", &MainWindow::settings);
    on_click(w_.about, "ABOUT", &MainWindow::about);
    for (size_t i = 0; i < colour_choices.size(); ++i)
        QObject::connect(w_.colour_buttons[i], &QAbstractButton::clicked, window_.get(), [this, i] {
            run_guarded("colour", [&] { apply_colour(*w_.reply_box, colour_choices[i]); });
        });
    for (size_t i = 0; i < font_choices.size(); ++i)
        QObject::connect(w_.font_buttons[i], &QAbstractButton::clicked, window_.get(), [this, i] {
            run_guarded("font", [&] { apply_font(*w_.reply_box, font_choices[i]); });
        });
    QObject::connect(w_.speed_entry, &QLineEdit::returnPressed, window_.get(),
                     [this] { run_guarded("typing speed", [&] { gv(*w_.speed_entry, state_.speed); }); });

    auto on_hover = [this](StyledButton* button, const char* what, std::function<void()> entered,
                           std::function<void()> left) {
        QObject::connect(button, &StyledButton::pointer_entered, window_.get(),
                         [what, entered] { run_guarded(what, entered); });
        QObject::connect(button, &StyledButton::pointer_left, window_.get(),
                         [what, left] { run_guarded(what, left); });
    };
    const QColor hovered = colour("#6F716F");
    const QColor resting = colour("#1f1c1c");
    for (StyledButton* b : {w_.start, w_.about}) {
        on_hover(b, "hover", [b, hovered] { b->set_background(hovered); }, [b, resting] { b->set_background(resting); });
    }
    on_hover(
        w_.stop, "STOP hover",
        [this] {
            if (w_.reply_box->toPlainText().trimmed().isEmpty())
                w_.stop->set_text("theres nothing to stop yet dumahh");
        },
        [this] { w_.stop->set_text("STOP"); });
}

void MainWindow::set_mode_label(const Personality& p)
{
    run_guarded("mode label", [&] {
        w_.mode_label->set_text(QString::fromUtf8(p.label.data(), static_cast<qsizetype>(p.label.size())));
        w_.mode_label->set_foreground(colour(p.colour));
    });
}

void MainWindow::show_text(const std::string& output)
{
    run_guarded("reply display", [&] { reply_display_->show_text(output); });
}
