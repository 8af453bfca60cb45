#pragma once

#include "draw_area_widget.h"
#include "hid_reader_thread.h"

#include <QApplication>
#include <QByteArray>
#include <QWidget>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

class QCloseEvent;
class QTimer;
class Ui_Form;

// Width, in the frame's own columns, of the span from its first to its last
// non-black column (grey value above 5 in more than 10 / 255 of the column's
// pixels); 1 when no column is non-black. `frame` is BGR, as read.
int get_effective_video_width(const cv::Mat &frame);

// Sizes the worker threads that OpenCV and Qt split a tick's image work over
// to what that work needs. Call once at start, before the window is made.
void size_worker_pools();

// The effective width of a frame scaled to the picture as shown: the ratio of
// shown to frame width first, then the product, truncated toward zero.
int get_effective_display_width(int effective_width, int shown_width, int frame_width);

// "kind: message" for an error, the kind being the exception's type.
std::string describe_error(const std::exception &error);

// The application object. No exception may cross Qt's event loop, so one that
// escapes an event handler or slot is reported as one line on standard output
// and the program goes on.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// While it lives, a fatal Qt message (no display, no platform plugin) ends the
// process like any other start-up error: a report on standard error and exit
// status 1, instead of Qt's abort.
class StartupErrorGuard
{
public:
    StartupErrorGuard();
    ~StartupErrorGuard();
    StartupErrorGuard(const StartupErrorGuard &) = delete;
    StartupErrorGuard &operator=(const StartupErrorGuard &) = delete;

    // Start-up is over: Qt's own handling of messages applies again.
    void finish();

    // Writes the start-up error report on standard error.
    static void report(const std::string &description);

private:
    bool active = true;
};

// The main window: the video picture, the area strip under it, and the
// switch box's reports.
class MainApp : public QWidget
{
    Q_OBJECT

public:
    MainApp();
    ~MainApp() override;

    bool has_open_video() const { return cap && cap->isOpened(); }

public slots:
    void update_frame();
    void handle_hid_data(const QByteArray &data);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void init_video();

    bool switch7_enabled;
    std::unique_ptr<Ui_Form> ui; // the generated form, set up on this window
    std::optional<cv::VideoCapture> cap;
    DrawAreaWidget *draw_area_widget = nullptr;
    QWidget *draw_area_container = nullptr;
    QTimer *timer = nullptr;
    std::unique_ptr<HIDReaderThread> hid_thread;
};
