/*
 * Plays a chosen video in a window and turns switch reports into changes of the area strip below
 * it. A timer drives update_frame, which shows one frame per tick and fits the strip to the
 * picture's non-black width. The reader thread's signal drives handle_hid_data; both slots run on
 * the window's thread, so the strip needs no lock. Closing or destroying the window stops and
 * joins the reader. The application object and the start-up guard turn exceptions and fatal Qt
 * messages into one-line reports.
 */
#include "main_app.h"

#include "platform.h"
#include "ui_video_gui.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QSizePolicy>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace {

constexpr int strip_height = 40;
constexpr int frame_interval_ms = 30;

std::string type_name(const std::type_info &type)
{
#if defined(__GNUG__)
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string name(demangled);
        // __cxa_demangle allocates the buffer with malloc, so it is freed with free once the text
        // is copied.
        std::free(demangled);
        return name;
    }
#endif
    return type.name();
}

void report_event_error(const std::string &description)
{
    platform::write_line("❌ エラー: " + description);
}

// One slot shared by all guards, so two guards must not be alive at once.
QtMessageHandler previous_message_handler = nullptr;

void startup_message_handler(QtMsgType type, const QMessageLogContext &context,
                             const QString &message)
{
    if (type == QtFatalMsg) {
        StartupErrorGuard::report("Qt fatal error: " + message.toStdString());
        // Leaves before control returns to Qt, which would abort after a fatal message. _Exit runs
        // no exit handlers or static destructors.
        std::_Exit(1);
    }
    if (previous_message_handler)
        previous_message_handler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int get_effective_video_width(const cv::Mat &frame)
{
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::Mat thresh;
    cv::threshold(gray, thresh, 5, 255, cv::THRESH_BINARY);
    cv::Mat column_sum;
    cv::reduce(thresh, column_sum, 0, cv::REDUCE_SUM, CV_32S);

    // A lit pixel counts 255 in the column sum, so a column needs more than rows * 10 / 255 of
    // them: with 1080 rows the limit is 10800, which 43 lit pixels (10965) pass and 42 (10710) do
    // not.
    const std::int64_t threshold = std::int64_t{frame.rows} * 10;
    const auto *sums = column_sum.ptr<std::int32_t>(0);
    const int columns = column_sum.cols;

    int first = 0;
    while (first < columns && sums[first] <= threshold)
        ++first;
    // Also guards the loop below, which has no bound of its own: it stops because at least one
    // column is known to pass.
    if (first == columns)
        return 1;
    int last = columns - 1;
    while (sums[last] <= threshold)
        --last;
    // In a frame 1280 wide with 160 black columns on each side, first is 160 and last 1119, which
    // gives 960.
    return last - first + 1;
}

int get_effective_display_width(int effective_width, int shown_width, int frame_width)
{
    // frame_width must not be zero. A span of 960 in a frame of 1280 shown 640 wide gives 960 *
    // 0.5 = 480.
    const double scale_ratio = static_cast<double>(shown_width) / frame_width;
    return static_cast<int>(effective_width * scale_ratio);
}

std::string describe_error(const std::exception &error)
{
    // typeid on a reference to a polymorphic type yields the thrown object's own class, not
    // std::exception.
    return type_name(typeid(error)) + ": " + error.what();
}

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        report_event_error(describe_error(error));
    } catch (...) {
        report_event_error("unknown exception");
    }
    return false;
}

StartupErrorGuard::StartupErrorGuard()
{
    previous_message_handler = qInstallMessageHandler(startup_message_handler);
}

StartupErrorGuard::~StartupErrorGuard()
{
    finish();
}

void StartupErrorGuard::finish()
{
    // The flag makes a second call do nothing, so the destructor does not reinstall the old
    // handler after an explicit finish().
    if (active) {
        qInstallMessageHandler(previous_message_handler);
        active = false;
    }
}

void StartupErrorGuard::report(const std::string &description)
{
    const std::string line = "video_hid: 起動エラー: " + description + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

MainApp::MainApp()
    : QWidget(nullptr)
{
    switch7_enabled = false;

    ui = std::make_unique<Ui_Form>();
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Video + HID"));

    cap.reset();
    // The file dialog runs an event loop of its own, so it comes before the timer and the reader
    // exist; neither slot can then be called while draw_area_widget is still null.
    init_video();

    ui->videoLabel->setScaledContents(false);
    ui->videoLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Without an explicit minimum, a label holding a pixmap asks for at least the pixmap's size,
    // and the window could not be made smaller again.
    ui->videoLabel->setMinimumSize(1, 1);
    ui->videoLabel->setAlignment(Qt::AlignCenter);

    draw_area_widget = new DrawAreaWidget(this);
    draw_area_widget->setMinimumHeight(strip_height);
    draw_area_widget->setMaximumHeight(strip_height);

    // The row is aligned as a whole, so the strip keeps its minimum size (the
    // picture's non-black width) and sits centred instead of stretching.
    draw_area_container = new QWidget();
    auto *hbox = new QHBoxLayout(draw_area_container);
    hbox->setContentsMargins(0, 0, 0, 0);
    hbox->setAlignment(Qt::AlignCenter);
    hbox->addWidget(draw_area_widget);
    ui->verticalLayout->addWidget(draw_area_container);

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainApp::update_frame);
    timer->start(frame_interval_ms);

    hid_thread = std::make_unique<HIDReaderThread>();
    // Connected before start(), so no report is missed. The signal is emitted on the reader's
    // thread and the window lives on this one, so Qt queues the call.
    connect(hid_thread.get(), &HIDReaderThread::received, this, &MainApp::handle_hid_data);
    hid_thread->start();
}

MainApp::~MainApp()
{
    // A window destroyed without being closed must still join its reader:
    // destroying a running QThread aborts the process.
    if (hid_thread) {
        hid_thread->stop();
        hid_thread->wait();
    }
}

void MainApp::init_video()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("動画ファイルを選択"), QString(),
                                     QStringLiteral("動画ファイル (*.mp4 *.avi *.wmv)"));
    // Cancelling leaves cap empty; update_frame then returns at once on each tick.
    if (path.isEmpty())
        return;
    // FFmpeg takes file names as UTF-8 on every platform.
    cap.emplace(path.toStdString());
}

void MainApp::update_frame()
{
    // A file that could not be opened still leaves a value in cap, hence both checks.
    if (!cap || !cap->isOpened())
        return;

    cv::Mat frame;
    const bool ret = cap->read(frame);
    if (!ret) {
        // End of the video (or an unreadable frame): start over next tick.
        cap->set(cv::CAP_PROP_POS_FRAMES, 0);
        return;
    }

    cv::Mat rgb_image;
    cv::cvtColor(frame, rgb_image, cv::COLOR_BGR2RGB);
    const int h = rgb_image.rows;
    const int w = rgb_image.cols;
    // Three channels make a row 3 * w bytes long. The stride is passed on explicitly because
    // QImage would otherwise assume rows padded to 4 bytes.
    const int ch = rgb_image.channels();
    // A view of rgb_image's pixels; fromImage copies them before rgb_image goes.
    const QImage qt_image(rgb_image.data, w, h, qsizetype{ch} * w, QImage::Format_RGB888);
    const QPixmap pixmap = QPixmap::fromImage(qt_image);

    const int label_width = ui->videoLabel->width();
    const int label_height = ui->videoLabel->height();
    // The aspect ratio is kept, so the picture may be narrower than the label: 1280x720 in a
    // 640x480 label becomes 640x360. The strip is therefore scaled by the pixmap's width below,
    // not the label's.
    const QPixmap scaled_pixmap =
        pixmap.scaled(label_width, label_height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    ui->videoLabel->setPixmap(scaled_pixmap);

    // Measured on the BGR frame, since the grey conversion weights the channels by their order.
    const int effective_width = get_effective_video_width(frame);
    const int effective_display_width =
        get_effective_display_width(effective_width, scaled_pixmap.width(), frame.cols);

    draw_area_widget->set_video_width(effective_display_width);
    // The centred layout row takes the strip's width from this minimum, so it has to follow the
    // picture on every frame.
    draw_area_widget->setMinimumSize(effective_display_width, strip_height);
    draw_area_widget->update();
}

void MainApp::handle_hid_data(const QByteArray &data)
{
    // The byte lambda does not check its offset, so the length test must come first. Bytes after
    // the sixth are ignored.
    if (data.size() < 6) {
        platform::write_line("❌ HIDデータ長不足");
        return;
    }
    const auto byte = [&data](int offset) { return static_cast<std::uint8_t>(data[offset]); };
    if (byte(0) != 0x7E || byte(1) != 0x5A) {
        platform::write_line("❌ Header不一致");
        return;
    }
    if (byte(4) != 0x0D || byte(5) != 0x0A) {
        platform::write_line("❌ Footer不一致");
        return;
    }

    const std::uint8_t cmd = byte(2);
    const std::uint8_t switch_no = byte(3);

    // Each valid report for this switch flips the mode, whatever its command byte holds; the
    // visibility flags stay as they are.
    if (switch_no == 7) {
        switch7_enabled = !switch7_enabled;
        platform::write_line(switch7_enabled ? "スイッチ7: ON" : "スイッチ7: OFF");
        draw_area_widget->set_frame_index(switch7_enabled ? std::optional<int>(7) : std::nullopt);
        return;
    }

    int area_index = 0;
    switch (switch_no) {
    // The report 7E 5A 21 01 0D 0A shows area 6, or area 7 while the mode is on.
    case 1: area_index = switch7_enabled ? 7 : 6; break;
    case 2: area_index = 2; break;
    case 3: area_index = 4; break;
    case 4: area_index = 0; break;
    case 5: area_index = 5; break;
    default: return;
    }
    const QList<int> area{area_index};
    // Any command other than 0x21 hides the area.
    const bool visible = cmd == 0x21;
    draw_area_widget->set_rectangle_visibility_list(area, visible);
}

void MainApp::closeEvent(QCloseEvent *event)
{
    // Once released, the capture counts as closed, so a later timer tick returns early.
    if (cap && cap->isOpened())
        cap->release();
    if (hid_thread) {
        hid_thread->stop();
        // Blocks until the reader has finished. The thread object stays, and the destructor's
        // second stop and wait then return at once.
        hid_thread->wait();
    }
    event->accept();
}
