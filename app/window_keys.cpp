#include "app/window_keys.h"

#include "ui/fonts.h"
#include "ui/settings_screen.h"

#include <QEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <vector>

namespace {

using Widgets = MainWindow::Widgets;

// One shortcut per key, on the window, rather than the buttons' own: a
// button's shortcut goes whenever its text changes. A key clicks the first
// of its buttons that is visible and enabled, and nothing when none is, so it
// runs exactly what a click there would run (START's lock-out included). An
// entry or text box that has the keyboard takes Space as text first, and a
// focused button takes it as its own click.
struct KeyedButtons {
    const char* key;  // in Qt's portable key text
    std::array<StyledButton* Widgets::*, 2> buttons;  // the second may be null
    const char* does;
};

constexpr KeyedButtons keyed_buttons[] = {
    {"Space", {&Widgets::start}, "Start a conversation"},
    {"Esc", {&Widgets::stop}, "Stop the conversation"},
    {"Alt+Left", {&Widgets::forward_back, &Widgets::backward_back}, "Back to the menu"},
    {"Ctrl+,", {&Widgets::settings}, "Reply colour, font, typing speed, microphone and speaker"},
    {"F1", {&Widgets::about}, "About the personalities"},
};

void click_shown(const std::vector<StyledButton*>& buttons)
{
    for (StyledButton* button : buttons)
        if (button->isVisible() && button->isEnabled()) {
            button->click();
            return;
        }
}

void bind_shortcuts(QWidget& window, const Widgets& widgets)
{
    for (const KeyedButtons& keyed : keyed_buttons) {
        const QKeySequence key(QString::fromLatin1(keyed.key), QKeySequence::PortableText);
        const QString key_text = key.toString(QKeySequence::NativeText);
        std::vector<StyledButton*> buttons;
        for (StyledButton* Widgets::*member : keyed.buttons)
            if (member)
                buttons.push_back(widgets.*member);
        for (StyledButton* button : buttons) {
            button->setToolTip(QString("%1 (%2)").arg(keyed.does, key_text));
            button->setAccessibleDescription(button->accessibleDescription() + " Key: " + key_text + ".");
        }
        auto* shortcut = new QShortcut(key, &window);
        // Held down, a key runs its button once.
        shortcut->setAutoRepeat(false);
        QObject::connect(shortcut, &QShortcut::activated, &window, [buttons] { click_shown(buttons); });
    }
}

// White on black in the window's face, like the screens' labels.
void style_tooltips()
{
    QPalette palette = QToolTip::palette();
    palette.setColor(QPalette::ToolTipBase, QColor(0, 0, 0));
    palette.setColor(QPalette::ToolTipText, QColor(255, 255, 255));
    QToolTip::setPalette(palette);
    QToolTip::setFont(window_font("impact", 12));
}

// The twelve choice buttons row by row, each row from left to right.
std::vector<QWidget*> choices_top_to_bottom(const Widgets& widgets)
{
    struct Placed {
        QWidget* button;
        Placement at;
    };
    std::vector<Placed> placed;
    for (size_t i = 0; i < colour_choices.size(); ++i)
        placed.push_back({widgets.colour_buttons[i], colour_choices[i].place});
    for (size_t i = 0; i < font_choices.size(); ++i)
        placed.push_back({widgets.font_buttons[i], font_choices[i].place});
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& first, const Placed& second) {
        return std::pair(first.at.y, first.at.x) < std::pair(second.at.y, second.at.x);
    });
    std::vector<QWidget*> buttons;
    for (const Placed& each : placed)
        buttons.push_back(each.button);
    return buttons;
}

// One chain serves every screen, as Tab skips hidden widgets: in it, the
// widgets each screen shows stand in that screen's top-to-bottom order.
// Menu: START, ABOUT, reply box, SETTINGS. Conversation: STOP, reply box,
// BACK. Settings: the choices, the entry, the microphone and speaker, BACK. About: the about box, the
// reply box it may cover, BACK.
void set_tab_order(QWidget& window, const Widgets& widgets)
{
    std::vector<QWidget*> chain = {widgets.stop, widgets.start, widgets.about};
    const std::vector<QWidget*> choices = choices_top_to_bottom(widgets);
    chain.insert(chain.end(), choices.begin(), choices.end());
    chain.insert(chain.end(), {widgets.about_box, widgets.reply_box, widgets.backward_back, widgets.speed_entry,
                               widgets.microphone_choice, widgets.speaker_choice, widgets.settings,
                               widgets.forward_back});
    // Tab from the window itself, as at start-up, goes to the first. Qt
    // leaves a widget where it is when only widgets that never take the
    // keyboard lie before it, even across the window: so the last is moved
    // to the end of the window's ring first.
    QWidget* ring_end = window.previousInFocusChain();
    if (ring_end != chain.back())
        QWidget::setTabOrder(ring_end, chain.back());
    for (size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// A widget a screen change hides while it has the keyboard hands it to the
// window. Qt would pass it to the next visible widget, which the user did
// not choose, or leave it with the hidden one when there is none: a hidden
// button would then still take Space, and a hidden text box would swallow
// it. A minimised window hides no widget of its own, and keeps the keyboard
// where it was.
class KeyboardReturner : public QObject {
public:
    explicit KeyboardReturner(QWidget& window) : QObject(&window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::Hide && widget->isHidden() && widget->hasFocus())
            window_.setFocus(Qt::OtherFocusReason);
        return false;
    }

private:
    QWidget& window_;
};

void return_keyboard_when_hidden(QWidget& window)
{
    auto* returner = new KeyboardReturner(window);
    for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->focusPolicy() != Qt::NoFocus)
            child->installEventFilter(returner);
}

}  // namespace

void bind_keyboard(QWidget& window, const MainWindow::Widgets& widgets)
{
    bind_shortcuts(window, widgets);
    style_tooltips();
    set_tab_order(window, widgets);
    return_keyboard_when_hidden(window);
    window.setFocus(Qt::OtherFocusReason);
}
