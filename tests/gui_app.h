#pragma once
// The one QApplication of a GUI test program, made on first use.
#include <QApplication>

inline QApplication& app()
{
    static int argc = 1;
    static char name[] = "tavroai-gui-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down among the static destructors crashes.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}
