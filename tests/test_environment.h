#pragma once

// What the tests' results depend on, pinned in their own environment, so that
// a contributor's desktop gives the same verdict as a machine without a
// display:
// - Qt's offscreen platform, unless the caller names one on purpose in
//   QT_QPA_PLATFORM (QT_QPA_PLATFORM=xcb to watch the tests on the display);
// - no scaling: the painting tests count device pixels, which a session's
//   scale factors and DPI settings (on xcb also the X server's Xft.dpi, which
//   a HiDPI desktop sets) would change;
// - no platform theme or style that the session chose.
// Call first thing in main, before the application object is made (a
// QTEST_MAIN test calls it from its initMain()). The programs that a test
// starts inherit the same environment.

#include <QtGlobal>

inline void pin_test_environment()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    for (const char *name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_USE_PHYSICAL_DPI",
                             "QT_FONT_DPI", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE"})
        qunsetenv(name);
}
