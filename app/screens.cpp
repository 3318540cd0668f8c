// The handlers that switch screens and start and stop conversations.
#include "app/assets.h"
#include "app/conversations.h"
#include "app/handler_guard.h"
#include "app/main_window.h"
#include "app/placement.h"
#include "engine/console.h"
#include "ui/about_screen.h"
#include "ui/settings_screen.h"

#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>

namespace {

const char* as_word(bool b)
{
    return b ? "True" : "False";
}

}  // namespace

void MainWindow::a()
{
    console_line(std::string("started: ") + as_word(state_.started) +
                 " thread alive: " + conversations().last_worker_alive());
    if (state_.started)
        return;
    state_.started = true;
    state_.speaking = false;
    // The new conversation comes with a stop signal of its own, clear.
    if (!conversations().start()) {
        state_.started = false;  // said on the console; the menu stays and START works again
        return;
    }
    // The last reply stays in the box until a new one replaces it.
    place(w_.reply_box, 0, 230, 1000, 300);
    hm();
    make_picture();
    place(w_.forward_back, 800, 650);
    place(w_.stop, 14, 67);
    place(w_.disclaimer, 200, 600);
}

void MainWindow::make_picture()
{
    delete w_.picture;
    w_.picture = nullptr;
    const QString path = QString::fromStdString(asset_path("TavroAI.jpg").string());
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull()) {
        diagnostic_line("tavroai: cannot show the assistant picture " + path.toStdString() + ": " +
                        reader.errorString().toStdString());
        return;
    }
    const QPixmap scaled =
        QPixmap::fromImage(image.scaled(150, 150, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    WidgetStyle look{QColor(255, 255, 255), QColor(0, 0, 0), w_.mode_label->font(), default_label_border_px,
                     default_label_band_px};
    w_.picture = new StyledLabel(scaled, look, window_.get());
    place(w_.picture, 8, 600);
}

void MainWindow::stop()
{
    state_.started = false;
    conversations().stop();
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
    conversations().stop();
    state_.started = false;

    // Each BACK re-enables START after its own delay, whatever BACKs follow.
    w_.start->setEnabled(false);
    w_.start->set_text("DISABLED: WAIT 4 SEC");
    StyledButton* start = w_.start;
    // A precise timer: a coarse one may fire up to 5 % (200 ms) off.
    QTimer::singleShot(options_.start_lockout_ms, Qt::PreciseTimer, window_.get(), [start] {
        run_guarded("START lock-out", [start] {
            start->setEnabled(true);
            start->set_text("START TAVROAI");
        });
    });

    place(w_.start, 50, 200);
    place(w_.about, 680, 200);
    place(w_.settings, 800, 650);
    place(w_.mode_label, 460, 120);
    for (QWidget* w : std::initializer_list<QWidget*>{
             w_.backward_back, w_.forward_back, w_.stop, w_.reply_box, w_.colours_heading, w_.fonts_heading,
             w_.typing_hint, w_.speed_entry, w_.picture, w_.about_box, w_.disclaimer})
        hide(w);
    for (StyledButton* b : w_.colour_buttons)
        hide(b);
    for (StyledButton* b : w_.font_buttons)
        hide(b);
}

void MainWindow::hm()
{
    for (QWidget* w : {w_.start, w_.about, w_.backward_back, w_.forward_back, w_.settings})
        hide(w);
}

void MainWindow::settings()
{
    place(w_.colours_heading, 30, 120);
    place(w_.typing_hint, 30, 600);
    place(w_.fonts_heading, 500, 120);
    for (QWidget* w : {w_.start, w_.about, w_.backward_back, w_.stop, w_.settings})
        hide(w);
    place(w_.forward_back, 800, 650);
    for (size_t i = 0; i < w_.colour_buttons.size(); ++i)
        place(w_.colour_buttons[i], colour_choices[i].place.x(), colour_choices[i].place.y());
    for (size_t i = 0; i < w_.font_buttons.size(); ++i)
        place(w_.font_buttons[i], font_choices[i].place.x(), font_choices[i].place.y());
    place(w_.speed_entry, 30, 650);
    hide(w_.mode_label);
}

void MainWindow::about()
{
    hide(w_.start);
    hide(w_.about);
    place(w_.backward_back, 50, 600);
    hide(w_.settings);
    show_about_text(*w_.about_box);
    place(w_.about_box, 0, 200);
}
