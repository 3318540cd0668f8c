/*
 * Sets the texts a screen reader reads from a widget, either silently or followed by an event that
 * reports the change.
 */
#include "ui/accessibility.h"

#include <QAccessible>

void describe(QWidget& widget, const QString& name, const QString& description)
{
    widget.setAccessibleName(name);
    widget.setAccessibleDescription(description);
}

// Setting a name or a description does not tell the bridge by itself.
void announce_name(QWidget& widget, const QString& name)
{
    // Set before the event goes out, so a reader that asks back on hearing it gets the new name.
    widget.setAccessibleName(name);
    QAccessibleEvent changed(&widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

void announce_description(QWidget& widget, const QString& description)
{
    widget.setAccessibleDescription(description);
    QAccessibleEvent changed(&widget, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
}
