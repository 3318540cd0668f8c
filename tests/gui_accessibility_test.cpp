// What a screen reader finds in the window, on Qt's offscreen platform: a
// role, a name and a description for every widget, names that keep to what
// a widget is while its text changes, and the mode label named after the
// personality it shows.
#include "tests/gui_window_fixture.h"

#include <QAccessible>
#include <QComboBox>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

QAccessibleInterface* accessible(QWidget* widget)
{
    return QAccessible::queryAccessibleInterface(widget);
}

QString name_of(QWidget* widget)
{
    return accessible(widget)->text(QAccessible::Name);
}

QAccessible::Role expected_role(QWidget* widget)
{
    if (qobject_cast<QAbstractButton*>(widget))
        return QAccessible::Button;
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->pixmap().isNull() ? QAccessible::StaticText : QAccessible::Graphic;
    if (qobject_cast<QComboBox*>(widget))
        return QAccessible::ComboBox;
    return QAccessible::EditableText;  // the entry and both text boxes
}

TEST_F(WindowTest, EveryWidgetHasARoleANameAndADescription)
{
    press_start();  // the picture is made at START
    std::vector<QWidget*> every = all_widgets();
    ASSERT_NE(widgets().picture, nullptr);
    every.push_back(widgets().picture);
    for (QWidget* widget : every) {
        const std::string text = widget->property("text").toString().toStdString();
        SCOPED_TRACE(std::string(widget->metaObject()->className()) + " " + text);
        QAccessibleInterface* interface = accessible(widget);
        ASSERT_NE(interface, nullptr);
        EXPECT_EQ(interface->role(), expected_role(widget));
        EXPECT_FALSE(interface->text(QAccessible::Name).trimmed().isEmpty());
        EXPECT_FALSE(interface->text(QAccessible::Description).trimmed().isEmpty());
    }
}

TEST_F(WindowTest, MainButtonsTellTheirKeysAndChoicesTheirValues)
{
    struct Expected {
        QWidget* widget;
        const char* name;
        const char* key;
    };
    for (const Expected& expected :
         {Expected{widgets().start, "Start TavroAI", "Key: Space."}, Expected{widgets().stop, "Stop", "Key: Esc."},
          Expected{widgets().forward_back, "Back", "Key: Alt+Left."},
          Expected{widgets().backward_back, "Back", "Key: Alt+Left."},
          Expected{widgets().settings, "Settings", "Key: Ctrl+,."},
          Expected{widgets().about, "About TavroAI", "Key: F1."}}) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(name_of(expected.widget), expected.name);
        EXPECT_TRUE(accessible(expected.widget)->text(QAccessible::Description).endsWith(expected.key));
    }
    EXPECT_EQ(name_of(widgets().colour_buttons[1]), "Color: Blue");
    EXPECT_EQ(name_of(widgets().font_buttons[1]), "Font: Garamond");
}

TEST_F(WindowTest, NamesStayWhileButtonTextsChange)
{
    // The hover taunt and the lock-out change what the buttons show, not
    // what they are; the lock-out shows as START being unavailable.
    press_start();
    enter(widgets().stop);
    ASSERT_NE(widgets().stop->text(), "STOP");
    EXPECT_EQ(name_of(widgets().stop), "Stop");
    leave(widgets().stop);

    click(widgets().forward_back);
    ASSERT_EQ(widgets().start->text(), "DISABLED: WAIT 4 SEC");
    EXPECT_EQ(name_of(widgets().start), "Start TavroAI");
    EXPECT_TRUE(accessible(widgets().start)->state().disabled);
    ASSERT_TRUE(pump_until([&] { return widgets().start->isEnabled(); }));
    EXPECT_FALSE(accessible(widgets().start)->state().disabled);
}

TEST_F(WindowTest, TheModeLabelIsNamedAfterThePersonalityItShows)
{
    EXPECT_EQ(name_of(widgets().mode_label), "Personality: NORMAL");
    const Personality* zesty = find_personality("zesty");
    ASSERT_NE(zesty, nullptr);
    turns.say("change your personality to zesty");
    press_start();
    const QString zesty_label = QString::fromUtf8(zesty->label.data(), static_cast<qsizetype>(zesty->label.size()));
    ASSERT_TRUE(pump_until([&] { return widgets().mode_label->text() == zesty_label; }));
    EXPECT_EQ(name_of(widgets().mode_label), "Personality: " + zesty_label);
}

}  // namespace
