#pragma once
// What a screen reader says about a widget, through Qt's accessibility
// bridge (AT-SPI on Linux, which Orca reads), and the changes it is told of.
#include <QString>
#include <QWidget>

// The name a screen reader reads for `widget`, and the description it adds.
void describe(QWidget& widget, const QString& name, const QString& description);

// Gives `widget` a new name and tells the screen reader, which speaks it.
void announce_name(QWidget& widget, const QString& name);

// Gives `widget` a new description and tells the screen reader.
void announce_description(QWidget& widget, const QString& description);
