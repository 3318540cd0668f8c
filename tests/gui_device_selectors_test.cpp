// The settings screen's microphone and speaker selectors, with device lists
// given to the window in place of the sound system's.
#include "tests/gui_window_fixture.h"

#include <QTest>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

std::vector<std::string> items_of(const QComboBox* selector)
{
    std::vector<std::string> items;
    for (int index = 0; index < selector->count(); ++index)
        items.push_back(selector->itemText(index).toStdString());
    return items;
}

class DeviceSelectorsTest : public WindowTest {
protected:
    void open_settings()
    {
        click(widgets().settings);
        ASSERT_TRUE(widgets().microphone_choice->isVisible());
        ASSERT_TRUE(widgets().speaker_choice->isVisible());
    }

    // Back to the menu and into the settings screen again.
    void reopen_settings()
    {
        click(widgets().forward_back);
        open_settings();
    }

    std::string shown(const QComboBox* selector) const { return selector->currentText().toStdString(); }
};

TEST_F(DeviceSelectorsTest, ListDefaultThenTheDevicesThereAreWhenTheScreenOpens)
{
    microphones = {"Built-in Audio Analog Stereo", "HD Pro Webcam C920 Analog Stereo"};
    speakers = {"Built-in Audio Analog Stereo"};
    open_settings();
    using Items = std::vector<std::string>;
    EXPECT_EQ(items_of(widgets().microphone_choice),
              (Items{"default", "Built-in Audio Analog Stereo", "HD Pro Webcam C920 Analog Stereo"}));
    EXPECT_EQ(items_of(widgets().speaker_choice), (Items{"default", "Built-in Audio Analog Stereo"}));
    EXPECT_EQ(shown(widgets().microphone_choice), "default");
    EXPECT_EQ(shown(widgets().speaker_choice), "default");

    // A headset plugged in while the screen was away appears when it opens
    // again; one unplugged is gone.
    microphones = {"HD Pro Webcam C920 Analog Stereo", "Jabra EVOLVE 20 Mono"};
    speakers = {"Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Analog Stereo"};
    reopen_settings();
    EXPECT_EQ(items_of(widgets().microphone_choice),
              (Items{"default", "HD Pro Webcam C920 Analog Stereo", "Jabra EVOLVE 20 Mono"}));
    EXPECT_EQ(items_of(widgets().speaker_choice),
              (Items{"default", "Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Analog Stereo"}));

    // No device listed (no sound system): "default" alone.
    microphones.clear();
    speakers.clear();
    reopen_settings();
    EXPECT_EQ(items_of(widgets().microphone_choice), Items{"default"});
    EXPECT_EQ(items_of(widgets().speaker_choice), Items{"default"});
}

TEST_F(DeviceSelectorsTest, AChoiceGoesToTheSharedStateAndIsShownOnTheNextVisit)
{
    microphones = {"Built-in Audio Analog Stereo", "HD Pro Webcam C920 Analog Stereo"};
    speakers = {"Built-in Audio Analog Stereo", "Jabra EVOLVE 20 Analog Stereo"};
    open_settings();

    // The keyboard's way, as a user picks: each step is a choice.
    QTest::keyClick(widgets().microphone_choice, Qt::Key_Down);
    QTest::keyClick(widgets().microphone_choice, Qt::Key_Down);
    EXPECT_EQ(state.microphone.asked(), "HD Pro Webcam C920 Analog Stereo");
    QTest::keyClick(widgets().speaker_choice, Qt::Key_End);
    EXPECT_EQ(state.speaker.asked(), "Jabra EVOLVE 20 Analog Stereo");
    EXPECT_EQ(state.microphone.asked(), "HD Pro Webcam C920 Analog Stereo");  // each selector its own

    reopen_settings();
    EXPECT_EQ(shown(widgets().microphone_choice), "HD Pro Webcam C920 Analog Stereo");
    EXPECT_EQ(shown(widgets().speaker_choice), "Jabra EVOLVE 20 Analog Stereo");

    // Back to "default": the default device again, nothing asked.
    QTest::keyClick(widgets().microphone_choice, Qt::Key_Home);
    EXPECT_EQ(state.microphone.asked(), "");
    EXPECT_EQ(state.speaker.asked(), "Jabra EVOLVE 20 Analog Stereo");
}

TEST_F(DeviceSelectorsTest, TheScreenShowsWhatASettingAsksForWithoutChangingIt)
{
    microphones = {"Built-in Audio Analog Stereo", "HD Pro Webcam C920 Analog Stereo"};
    speakers = {"Built-in Audio Analog Stereo"};
    // As TAVROAI_MICROPHONE and TAVROAI_SPEAKER set them at start-up.
    state.microphone.ask("webcam");
    state.speaker.ask("headset");
    open_settings();
    EXPECT_EQ(shown(widgets().microphone_choice), "HD Pro Webcam C920 Analog Stereo");
    EXPECT_EQ(shown(widgets().speaker_choice), "default");  // what opens while no headset is listed
    // Opening the screen chooses nothing: a headset plugged in later is still found.
    EXPECT_EQ(state.microphone.asked(), "webcam");
    EXPECT_EQ(state.speaker.asked(), "headset");

    speakers.push_back("USB Headset Analog Stereo");
    reopen_settings();
    EXPECT_EQ(shown(widgets().speaker_choice), "USB Headset Analog Stereo");
}

TEST_F(DeviceSelectorsTest, SelectorsStandInFreeSpaceOfTheScreenAndInTheTabOrder)
{
    microphones = {"a microphone whose name is far longer than the selector is wide, as some are"};
    open_settings();
    const std::vector<QWidget*> selectors_and_labels = {widgets().microphone_label, widgets().microphone_choice,
                                                        widgets().speaker_label, widgets().speaker_choice};
    const QRect window_area(QPoint(0, 0), window->window().size());
    for (QWidget* added : selectors_and_labels) {
        SCOPED_TRACE(added->property("text").toString().toStdString() + added->accessibleName().toStdString());
        EXPECT_TRUE(window_area.contains(added->geometry()));
        // Nothing that was on the screen before moves or lies beneath them.
        for (QWidget* other : all_widgets()) {
            if (other->isVisible() && std::find(selectors_and_labels.begin(), selectors_and_labels.end(), other) ==
                                          selectors_and_labels.end()) {
                EXPECT_FALSE(added->geometry().intersects(other->geometry()))
                    << other->property("text").toString().toStdString();
            }
        }
    }
    // A long name does not widen the selector.
    EXPECT_EQ(widgets().microphone_choice->width(), widgets().speaker_choice->width());

    EXPECT_EQ(widgets().microphone_choice->accessibleName(), "Microphone");
    EXPECT_EQ(widgets().speaker_choice->accessibleName(), "Speaker");
    for (QWidget* selector : {static_cast<QWidget*>(widgets().microphone_choice),
                              static_cast<QWidget*>(widgets().speaker_choice)})
        EXPECT_EQ(selector->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    QWidget* after_microphone = widgets().microphone_choice->nextInFocusChain();
    while (after_microphone && !(after_microphone->focusPolicy() & Qt::TabFocus))
        after_microphone = after_microphone->nextInFocusChain();
    EXPECT_EQ(after_microphone, widgets().speaker_choice);
}

}  // namespace
