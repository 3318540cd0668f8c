#include "app/window_keys.h"

#include "ui/fonts.h"
#include "ui/settings_screen.h"

#include <QEvent>
#include <QKeySequence>
#include <QToolTip>
#include <algorithm>
#include <vector>

namespace {

using Widgets = MainWindow::Widgets;

// Each key is the button's own shortcut: Qt runs it only while the button is
// visible and enabled in the active window, and then clicks it, so the key
// runs exactly what a click runs. An entry or text box that has the keyboard
// takes Space as text first; a focused button takes Space as its own click.
struct ButtonKey {
    StyledButton* Widgets::*button;
    const char* key;  // in Qt's portable key text
    const char* does;
};

constexpr ButtonKey button_keys[] = {
    {&Widgets::start, "Space", "Start a conversation"},
    {&Widgets::stop, "Esc", "Stop the conversation"},
    {&Widgets::forward_back, "Alt+Left", "Back to the menu"},
    {&Widgets::backward_back, "Alt+Left", "Back to the menu"},
    {&Widgets::settings, "Ctrl+,", "Reply colour, font and typing speed"},
    {&Widgets::about, "F1", "About the personalities"},
};

void bind_shortcuts(const Widgets& widgets)
{
    for (const ButtonKey& bound : button_keys) {
        StyledButton* button = widgets.*bound.button;
        const QKeySequence key(QString::fromLatin1(bound.key), QKeySequence::PortableText);
        button->setShortcut(key);
        button->setToolTip(QString("%1 (%2)").arg(bound.does, key.toString(QKeySequence::NativeText)));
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
// BACK. Settings: the choices, the entry, BACK. About: the about box, the
// reply box it may cover, BACK.
void set_tab_order(const Widgets& widgets)
{
    std::vector<QWidget*> chain = {widgets.stop, widgets.start, widgets.about};
    const std::vector<QWidget*> choices = choices_top_to_bottom(widgets);
    chain.insert(chain.end(), choices.begin(), choices.end());
    chain.insert(chain.end(), {widgets.about_box, widgets.reply_box, widgets.backward_back, widgets.speed_entry,
                               widgets.settings, widgets.forward_back});
    for (size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// A widget hidden while it has the keyboard hands it to the window. Qt would
// pass it to the next visible widget, which the user did not choose, or
// leave it with the hidden one when there is none: a hidden button would
// then still take Space, and a hidden text box would swallow it.
class KeyboardReturner : public QObject {
public:
    explicit KeyboardReturner(QWidget& window) : QObject(&window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide && static_cast<QWidget*>(watched)->hasFocus())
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
    bind_shortcuts(widgets);
    style_tooltips();
    set_tab_order(widgets);
    return_keyboard_when_hidden(window);
    window.setFocus(Qt::OtherFocusReason);
}
