/*
 * Fills a device drop-down and turns its selection back into a device request, with index 0
 * standing for the default.
 */
#include "ui/device_selectors.h"

#include "engine/audio/audio_devices.h"

using namespace audio;

void fill_device_selector(QComboBox& selector, const std::vector<std::string>& names, std::string_view asked)
{
    const std::optional<std::string> chosen = choose_device(names, asked);
    selector.clear();
    selector.addItem(default_device_item);
    for (const std::string& name : names) {
        selector.addItem(QString::fromStdString(name));
        // Index 0 means no match yet, so of two devices with the chosen name the first is
        // selected.
        if (chosen && name == *chosen && selector.currentIndex() == 0)
            selector.setCurrentIndex(selector.count() - 1);
    }
}

std::string asked_by_selection(const QComboBox& selector)
{
    // An empty selector reports -1, which counts as the default too.
    if (selector.currentIndex() <= 0)
        return "";
    return selector.currentText().toStdString();
}
