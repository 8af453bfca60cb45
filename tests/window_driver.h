#pragma once

// Drives the main window's start-up as a user would, for the tests, the
// benchmark and the fuzzer.

#include "main_app.h"

#include <QString>
#include <QStringList>

#include <memory>

// What was seen of the file dialog that the window opened.
struct DialogSeen
{
    bool shown = false;
    QString title;
    QStringList filters;
    bool parent_is_window = false;
    bool window_visible = false;
};

// Answers the next modal file dialog: chooses `path` and accepts, or cancels
// when `path` is empty. Needs Qt's own dialog (Qt::AA_DontUseNativeDialogs).
void answer_file_dialog(const QString &path, DialogSeen *seen);

// Constructs the window, answering its file dialog with `path`.
std::unique_ptr<MainApp> open_window(const QString &path, DialogSeen *seen = nullptr);
