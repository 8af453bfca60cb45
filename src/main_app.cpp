#include "main_app.h"

#include "platform.h"
#include "ui_video_gui.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QSizePolicy>
#include <QThreadPool>
#include <QTimer>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace {

constexpr int strip_height = 40;
constexpr int frame_interval_ms = 30;

// Columns that first go through the grey image together while looking for
// the picture's edges. So narrow a band is quick to convert, and one is mostly
// all that a side needs: the first bright column is mostly the edge.
constexpr int band_columns = 16;

// Threads for the image work of a tick. Each step takes a few milliseconds:
// split over every core, handing the work out costs more CPU than doing it,
// and OpenCV's workers spin between jobs. With these a 2160p tick takes no
// longer than with every core, at a fraction of the CPU.
constexpr int opencv_threads = 2;  // the conversion to RGB
constexpr int qt_pool_threads = 4; // Qt's smooth scaling

// The column sums of the two-level image of `band`, some whole columns of a
// frame: grey values above 5 count 255 each.
cv::Mat column_sums(const cv::Mat &band)
{
    cv::Mat gray;
    cv::cvtColor(band, gray, cv::COLOR_BGR2GRAY);
    cv::Mat thresh;
    cv::threshold(gray, thresh, 5, 255, cv::THRESH_BINARY);
    cv::Mat column_sum;
    cv::reduce(thresh, column_sum, 0, cv::REDUCE_SUM, CV_32S);
    return column_sum;
}

// A pixel whose channels are all 5 or below is black: its grey value is a
// mean of them, weighted and rounded, so it is 5 or below too. A column whose
// pixels are all such dark pixels is therefore a black column, and finding
// one takes a look at its bytes rather than a grey image.
constexpr std::uint8_t dark_channel_max = 5;

#if CV_SIMD128
// The largest of 64 bytes from `bytes` on, lane by lane.
cv::v_uint8x16 largest_of_64(const std::uint8_t *bytes)
{
    return cv::v_max(cv::v_max(cv::v_load(bytes), cv::v_load(bytes + 16)),
                     cv::v_max(cv::v_load(bytes + 32), cv::v_load(bytes + 48)));
}
#endif

// The index of the first byte of row[begin, end) above dark_channel_max, or
// `end` if there is none.
int first_bright_byte(const std::uint8_t *row, int begin, int end)
{
    int i = begin;
#if CV_SIMD128
    const cv::v_uint8x16 dark = cv::v_setall_u8(dark_channel_max);
    // 64 bytes at a time while all are dark, then 16 at a time to the first bright one.
    for (; i + 64 <= end && !cv::v_check_any(largest_of_64(row + i) > dark); i += 64) {
    }
    for (; i + 16 <= end; i += 16) {
        const cv::v_uint8x16 bright = cv::v_load(row + i) > dark;
        if (cv::v_check_any(bright))
            return i + cv::v_scan_forward(bright);
    }
#endif
    for (; i < end; ++i) {
        if (row[i] > dark_channel_max)
            return i;
    }
    return end;
}

// The index of the last byte of row[begin, end) above dark_channel_max, or
// `begin - 1` if there is none.
int last_bright_byte(const std::uint8_t *row, int begin, int end)
{
    int i = end;
#if CV_SIMD128
    const cv::v_uint8x16 dark = cv::v_setall_u8(dark_channel_max);
    for (; i - 64 >= begin && !cv::v_check_any(largest_of_64(row + i - 64) > dark); i -= 64) {
    }
    for (; i - 16 >= begin; i -= 16) {
        const int bright = cv::v_signmask(cv::v_load(row + i - 16) > dark);
        for (int lane = 15; lane >= 0 && bright != 0; --lane) {
            if (bright & (1 << lane))
                return i - 16 + lane;
        }
    }
#endif
    for (; i > begin; --i) {
        if (row[i - 1] > dark_channel_max)
            return i - 1;
    }
    return begin - 1;
}

// In a BGR frame, the first column at `from` or after that is not dark
// throughout, or frame.cols if there is none.
int first_bright_column(const cv::Mat &frame, int from)
{
    int end = frame.cols * 3; // the first bright byte of the rows so far
    for (int y = 0; y < frame.rows && end > from * 3; ++y)
        end = first_bright_byte(frame.ptr<std::uint8_t>(y), from * 3, end);
    return end / 3;
}

// In a BGR frame, the last column before `to` and at `from` or after that is
// not dark throughout, or from - 1 if there is none.
int last_bright_column(const cv::Mat &frame, int from, int to)
{
    int begin = from * 3 - 1; // the last bright byte of the rows so far
    for (int y = 0; y < frame.rows && begin < to * 3 - 1; ++y)
        begin = last_bright_byte(frame.ptr<std::uint8_t>(y), begin + 1, to * 3);
    return begin < from * 3 ? from - 1 : begin / 3;
}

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
    const std::int64_t threshold = std::int64_t{frame.rows} * 10;
    if (frame.empty() || frame.type() != CV_8UC3) {
        // Not a frame as the capture reads it: measured whole, as OpenCV takes it.
        const cv::Mat sums = column_sums(frame);
        const auto *sum = sums.ptr<std::int32_t>(0);
        int first = 0;
        while (first < sums.cols && sum[first] <= threshold)
            ++first;
        if (first == sums.cols)
            return 1;
        int last = sums.cols - 1;
        while (sum[last] <= threshold)
            --last;
        return last - first + 1;
    }

    // A column's sum depends on that column alone, and only the first and the
    // last non-black column decide the width. So the columns are measured
    // inwards from each side until both are found: dark columns at a glance,
    // the others in narrow bands through the grey image. For a picture between
    // black bars that is the bars' bytes and a band a side; only a frame that
    // is dark throughout is looked at whole.
    const auto non_black_columns = [&](int begin, int end) {
        const cv::Mat sums = column_sums(frame.colRange(begin, end));
        std::vector<bool> non_black(static_cast<std::size_t>(end - begin));
        for (std::size_t i = 0; i < non_black.size(); ++i)
            non_black[i] = sums.at<std::int32_t>(static_cast<int>(i)) > threshold;
        return non_black;
    };

    // A band that holds no non-black column makes the next one twice as wide,
    // so that a wide run of bright but black columns costs few conversions.
    std::optional<int> first;
    for (int from = 0, width = band_columns; !first; width *= 2) {
        const int begin = first_bright_column(frame, from);
        if (begin == frame.cols)
            return 1; // dark or black throughout
        const int end = begin + std::min(width, frame.cols - begin);
        const std::vector<bool> band = non_black_columns(begin, end);
        const auto found = std::find(band.begin(), band.end(), true);
        if (found != band.end())
            first = begin + static_cast<int>(found - band.begin());
        from = end;
    }
    // From the right, the search ends at the first one at the latest.
    for (int to = frame.cols, width = band_columns;; width *= 2) {
        const int end = last_bright_column(frame, *first, to) + 1;
        const int begin = end - std::min(width, end - *first);
        const std::vector<bool> band = non_black_columns(begin, end);
        const auto found = std::find(band.rbegin(), band.rend(), true);
        if (found != band.rend()) {
            const int last = end - 1 - static_cast<int>(found - band.rbegin());
            return last - *first + 1;
        }
        to = begin;
    }
}

void size_worker_pools()
{
    cv::setNumThreads(opencv_threads);
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::min(pool->maxThreadCount(), qt_pool_threads));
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
