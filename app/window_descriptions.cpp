/*
 * Gives the window's widgets their words for a screen reader. One table covers the single widgets,
 * and two loops build the words for the colour and font buttons from the same choice tables that
 * place them. Texts are read once, at the call, so a name taken from a widget's text goes stale
 * when that text changes.
 */
#include "app/window_descriptions.h"

#include "ui/accessibility.h"
#include "ui/settings_screen.h"

namespace {

// Borrows the widget and holds the strings only while describe_widgets runs.
struct Described {
    QWidget* widget;
    QString name;
    QString description;
};

}  // namespace

// Kept apart from the table so that the name can be built again, with the same prefix, when the
// label's text changes.
QString mode_label_name(const QString& label_text)
{
    return "Personality: " + label_text;
}

// Every widget in the table must already exist, as each pointer is dereferenced, some while the
// table is being built. bind_shortcuts appends the key to whatever accessible description a button
// has, so the order of the two calls matters.
void describe_widgets(const MainWindow::Widgets& widgets)
{
    // The hint and the disclaimer say what they say: their text is their
    // description. START keeps its name through the lock-out, when the
    // screen reader says it is unavailable.
    const Described described[] = {
        {widgets.header_first, "TavroAI", "The program's name."},
        {widgets.header_second, "AI", "The end of the program's name."},
        {widgets.mode_label, mode_label_name(widgets.mode_label->text()),
         "The assistant's personality; say \"change your personality to\" and a name to switch."},
        {widgets.version_label, "Version 1.1", "The program's version."},
        {widgets.reply_box, "Assistant reply", "The assistant's replies are typed in here; you may edit them."},
        {widgets.colours_heading, "Colors", "The text colours the reply box can take."},
        {widgets.fonts_heading, "Fonts", "The fonts the reply box can take."},
        {widgets.typing_hint, "Typing speed help", widgets.typing_hint->text()},
        {widgets.disclaimer, "Disclaimer", widgets.disclaimer->text()},
        {widgets.status_line, "Conversation status", "What the assistant is doing, or why a turn failed."},
        {widgets.speed_entry, "Typing delay in milliseconds",
         "Type a whole number up to 100 and press Enter; 35 is normal, 0 types at once."},
        {widgets.microphone_label, "Microphone", "Names the microphone selector beside it."},
        {widgets.microphone_choice, "Microphone",
         "The microphone the program listens on from the next turn; default follows the desktop's choice."},
        {widgets.speaker_label, "Speaker", "Names the speaker selector beside it."},
        {widgets.speaker_choice, "Speaker",
         "The speaker the voice plays on from the next reply; default follows the desktop's choice."},
        {widgets.about_box, "About TavroAI", "How the personalities work and how to switch between them."},
        {widgets.forward_back, "Back", "Ends any conversation and returns to the menu."},
        {widgets.backward_back, "Back", "Returns to the menu."},
        {widgets.stop, "Stop", "Ends the conversation after its current turn and silences the voice."},
        {widgets.settings, "Settings", "Opens the settings: reply colour, font, typing speed, microphone and speaker."},
        {widgets.start, "Start TavroAI", "Starts a conversation: talk after pressing it."},
        {widgets.about, "About TavroAI", "Explains the personalities and how to switch between them."},
    };
    for (const Described& each : described)
        describe(*each.widget, each.name, each.description);
    // Button i belongs to choice i, as in MainWindow::settings, so the buttons must be made in the
    // table's order and be at least as many.
    for (size_t i = 0; i < colour_choices.size(); ++i)
        describe(*widgets.colour_buttons[i], QString("Color: %1").arg(colour_choices[i].text),
                 QString("Sets the reply text colour to %1.").arg(colour_choices[i].text));
    for (size_t i = 0; i < font_choices.size(); ++i)
        describe(*widgets.font_buttons[i], QString("Font: %1").arg(font_choices[i].text),
                 QString("Sets the reply font to %1.").arg(font_choices[i].text));
}

// Separate from the table because MainWindow::make_picture deletes the old picture and makes a new
// widget, and a description goes with the widget it was given to.
void describe_picture(QWidget& picture)
{
    describe(picture, "TavroAI picture", "The assistant's picture, shown while a conversation runs.");
}
