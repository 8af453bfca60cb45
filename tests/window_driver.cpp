/*
 * Opens the main window and answers its file dialog from a zero-delay timer, which re-arms itself
 * until that dialog is the active modal widget.
 */
#include "window_driver.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QTimer>

void answer_file_dialog(const QString &path, DialogSeen *seen)
{
    QTimer::singleShot(0, qApp, [path, seen] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            answer_file_dialog(path, seen); // not up yet: try again
            return;
        }
        seen->shown = true;
        seen->title = dialog->windowTitle();
        seen->filters = dialog->nameFilters();
        auto *window = qobject_cast<MainApp *>(dialog->parentWidget());
        seen->parent_is_window = window != nullptr;
        seen->window_visible = window && window->isVisible();
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept(); // accept() is protected in QFileDialog
        }
    });
}

std::unique_ptr<MainApp> open_window(const QString &path, DialogSeen *seen)
{
    // The timer may still hold this pointer after the function returns, so the fallback is static;
    // a caller's `seen` must also outlive the answer.
    static DialogSeen ignored;
    // Queued first, because a modal dialog run during construction keeps control until it is
    // answered.
    answer_file_dialog(path, seen ? seen : &ignored);
    return std::make_unique<MainApp>();
}
