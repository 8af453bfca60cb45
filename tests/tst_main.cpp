/*
 * Runs the window of a video player with a switch-driven strip through a Qt Test class and checks
 * what it shows, prints and returns. The width functions are tested as plain calls on synthetic
 * frames. The window tests open a MainApp on a fixture video or on a cancelled dialog, then either
 * call its frame tick by hand or let its timer run. Reports reach the window by a direct call or
 * through its reader thread, which is fed from the scripted hidapi_standin. That script and its
 * call log are shared by all tests, so they are reset before each one. initTestCase() must have
 * written the videos before any window test opens one.
 */
#include "hidapi_standin.h"
#include "main_app.h"
#include "stdout_capture.h"
#include "strip_state.h"
#include "test_environment.h"
#include "video_fixtures.h"
#include "window_driver.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <memory>

namespace {

// Searches the whole child tree by type, since the strip sits in a container and is no direct
// child of the window. Yields null if there is no such widget, and callers use the result
// unchecked.
DrawAreaWidget *strip_of(MainApp &window)
{
    return window.findChild<DrawAreaWidget *>();
}
// Looked up by object name, because the type alone would match any QLabel in the window.
QLabel *label_of(MainApp &window)
{
    return window.findChild<QLabel *>(QStringLiteral("videoLabel"));
}
// Returns the first QTimer found below the window. The tests take it for the frame timer, so
// another QTimer child of the window could make show_for_ticks() stop the wrong one.
QTimer *timer_of(MainApp &window)
{
    return window.findChild<QTimer *>();
}

// Opens a window on `path` (empty: the dialog is cancelled) and shows it.
std::unique_ptr<MainApp> open_shown_window(const QString &path)
{
    auto window = open_window(path);
    window->show();
    // QVERIFY leaves a function with a plain return, which does not compile where a value must be
    // returned. So the failure is recorded by hand and the window is still handed back.
    if (!QTest::qWaitForWindowExposed(window.get()))
        QTest::qFail("the window was not exposed", __FILE__, __LINE__);
    return window;
}

// Shows the window with its frame timer stopped, so the test drives the ticks.
void show_for_ticks(MainApp &window)
{
    window.show();
    // A failure here returns from this helper alone, with the timer still running; the calling
    // test carries on.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // From here on each update_frame() call in a test is exactly one tick, so frames can be
    // counted.
    timer_of(window)->stop();
}

// Size changes reach child widgets through posted layout events. Without this step width(),
// height() and x() would still give the geometry from before the change.
void settle_layout()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Builds a black BGR frame and paints the given column spans, both ends included, in one grey
// value. Only the top pixels_per_column rows are lit; a negative count means the full height. For
// example {20, 20} with a count of 10 lights rows 0 to 9 of column 20.
cv::Mat frame_with_columns(int rows, int columns, const std::vector<std::pair<int, int>> &spans,
                           int pixels_per_column = -1, int grey = 255)
{
    cv::Mat frame(rows, columns, CV_8UC3, cv::Scalar::all(0));
    const int height = pixels_per_column < 0 ? rows : pixels_per_column;
    for (const auto &[first, last] : spans)
        frame(cv::Rect(first, 0, last - first + 1, height)).setTo(cv::Scalar::all(grey));
    return frame;
}

// Shows the window, closes it from the event loop and returns the loop's result.
int close_through_event_loop(MainApp &window)
{
    window.show();
    // The zero timer fires once exec() is running. Closing before exec() would leave the loop
    // without the event that ends it, since Qt quits when the last visible window closes.
    QTimer::singleShot(0, &window, &QWidget::close);
    return QCoreApplication::exec();
}

// A switch report: header, command byte, switch number, footer.
QByteArray report(int cmd, int switch_no)
{
    // The casts are needed because values above 0x7F do not fit a signed char and would be a
    // narrowing error in the braces. report(0x21, 2) gives 7E 5A 21 02 0D 0A.
    const char bytes[] = {0x7E, 0x5A, static_cast<char>(cmd), static_cast<char>(switch_no),
                          0x0D, 0x0A};
    // The length is passed explicitly because a command or switch number of 0 is a zero byte, at
    // which a C string would end.
    return QByteArray(bytes, sizeof bytes);
}

// Builds malformed reports from int literals, again casting each value so that bytes above 0x7F
// are accepted.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray data;
    for (int value : values)
        data.append(static_cast<char>(value));
    return data;
}

// These are the exact lines expected on standard output, newline included, as the tests compare
// whole captured texts.
const QByteArray too_short = "❌ HIDデータ長不足\n";
const QByteArray bad_header = "❌ Header不一致\n";
const QByteArray bad_footer = "❌ Footer不一致\n";
const QByteArray mode_on = "スイッチ7: ON\n";
const QByteArray mode_off = "スイッチ7: OFF\n";
// A prefix without a newline: each test appends the message it scripted and the line end.
const QByteArray reader_error = "[HIDReaderThread] ❌ エラー: ";

// Width first, then height, the reverse of the rows and columns order of frame_with_columns().
const cv::Size fixture_size(320, 240);
// Non-black columns of the fixture videos' three frames (16-aligned, so that
// the codecs keep the edges sharp).
const std::vector<std::pair<int, int>> fixture_spans = {{32, 287}, {64, 255}, {96, 223}};
// Widths of fixture_spans with both ends counted: 287 - 32 + 1 = 256, 255 - 64 + 1 = 192 and 223 -
// 96 + 1 = 128. The two tables must be changed together. As the widths differ, the strip's width
// tells which frame is shown.
const int fixture_widths[] = {256, 192, 128};

} // namespace

// Lets cv::Mat be a column type of the test data tables. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(cv::Mat)

class TestMain : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once, before all other slots. If it fails, the remaining tests are not
    // run, so they can rely on its files.
    void initTestCase();

    // Qt Test pairs a slot with the one of the same name plus _data, and calls the test once for
    // each row that the latter adds.
    void effective_width_data();
    void effective_width();
    void display_width_data();
    void display_width();

    void window_form();
    void no_video_data();
    void no_video();
    void plays_in_loop_data();
    void plays_in_loop();
    void strip_measures_frame_as_read();
    void frame_timer_drives_playback();
    void close_releases_capture();
    void normal_close_exits_with_status_0();
    void startup_error_exits_with_status_1();
    void error_in_event_handler_is_one_line();
    void damaged_file_loops_back();

    // A special name to Qt Test: it runs before every test function and again before every data
    // row.
    void init();
    void switch_reports_data();
    void switch_reports();
    void reports_before_event_loop_are_handled_in_order();
    void reader_report_reaches_strip();
    void close_joins_reader();
    void reader_absent_at_start();
    void reader_failing_mid_run();
    void reader_flood_loses_nothing();

private:
    // The directory and the videos in it are deleted with the test object, at the end of main().
    QTemporaryDir dir;
    QString path_of(const QString &name) const { return dir.filePath(name); }
};

void TestMain::initTestCase()
{
    // The offscreen platform cannot pass size hints on and says so each time
    // the strip's minimum size changes. (Qt Test's handler is in place now.)
    static const QtMessageHandler test_handler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            // The handler must be a plain function pointer, so the lambda cannot capture. It
            // reaches the previous handler through the static variable and passes every other
            // message on to it, which keeps Qt Test's own logging of messages working.
            if (!message.contains(QLatin1String("does not support propagateSizeHints")))
                test_handler(type, context, message);
        });

    QVERIFY(dir.isValid());
    for (const VideoFormat &format : video_formats()) {
        const QString name = QStringLiteral("bars.") + QLatin1String(format.extension);
        QVERIFY2(write_bar_video(path_of(name), format, fixture_size, fixture_spans),
                 format.extension);
    }
    QVERIFY(write_bar_video(path_of(QStringLiteral("動画 テスト.mp4")), video_formats().front(),
                            fixture_size, fixture_spans));
    // Reports success only if the file opened and every byte was accepted. The QFile closes, and
    // so flushes, when the lambda returns.
    const auto write_file = [this](const QString &name, const QByteArray &content) {
        QFile file(path_of(name));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    QVERIFY(write_file(QStringLiteral("not_a_video.avi"), "this is not a video\n"));
    QVERIFY(write_file(QStringLiteral("empty.mp4"), QByteArray()));

    // Cut in half: the mp4 loses its index and does not open; the avi opens
    // and its later frames are gone.
    std::vector<std::pair<int, int>> long_spans(20, fixture_spans.front());
    for (const char *extension : {"mp4", "avi"}) {
        const QString name = QStringLiteral("long.") + QLatin1String(extension);
        // The result is dereferenced without a check, so both extensions must be present in
        // video_formats(), and both calls must refer to the same container.
        const VideoFormat &format = *std::find_if(
            video_formats().begin(), video_formats().end(),
            [extension](const VideoFormat &f) { return qstrcmp(f.extension, extension) == 0; });
        QVERIFY(write_bar_video(path_of(name), format, fixture_size, long_spans));
        QFile file(path_of(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        // long.* has 20 frames that all look alike, with columns 32 to 287 lit. The first half of
        // its bytes becomes half.*, used by no_video() and damaged_file_loops_back().
        QVERIFY(write_file(QStringLiteral("half.") + QLatin1String(extension),
                           whole.left(whole.size() / 2)));
    }
}

void TestMain::effective_width_data()
{
    // clang-format off
    QTest::addColumn<cv::Mat>("frame");
    QTest::addColumn<int>("expected");

    // The two limits fit one rule, lit * 255 > rows * 10. With 255 rows, 10 lit pixels give 2550
    // against 2550 and fail, while 11 pass. With 1080 rows, 42 give 10710 against 10800 and fail,
    // while 43 give 10965 and pass. A frame without any counted column is expected to give 1, not
    // 0.
    QTest::newRow("255 rows, 10 pixels do not count")
        << frame_with_columns(255, 50, {{20, 20}, {30, 30}}, 10) << 1;
    QTest::newRow("255 rows, 11 pixels count")
        << frame_with_columns(255, 50, {{20, 20}, {30, 30}}, 11) << 11;
    QTest::newRow("1080 rows, 42 pixels do not count")
        << frame_with_columns(1080, 64, {{3, 3}, {60, 60}}, 42) << 1;
    QTest::newRow("1080 rows, 43 pixels count")
        << frame_with_columns(1080, 64, {{3, 3}, {60, 60}}, 43) << 58;
    QTest::newRow("grey 5 is black") << frame_with_columns(40, 30, {{0, 29}}, -1, 5) << 1;
    QTest::newRow("grey 6 is not") << frame_with_columns(40, 30, {{0, 29}}, -1, 6) << 30;
    QTest::newRow("grey 6 in a narrow frame") << frame_with_columns(40, 5, {{0, 4}}, -1, 6) << 5;
    QTest::newRow("all black") << frame_with_columns(100, 200, {}) << 1;
    QTest::newRow("single column") << frame_with_columns(100, 200, {{77, 77}}) << 1;
    // The black gap is part of the width: from column 100 to column 599 makes 500.
    QTest::newRow("two spans, outer width")
        << frame_with_columns(100, 800, {{100, 199}, {500, 599}}) << 500;
    QTest::newRow("first and last column")
        << frame_with_columns(100, 640, {{0, 0}, {639, 639}}) << 640;
    QTest::newRow("1080p with side bars")
        << frame_with_columns(1080, 1920, {{240, 1679}}, 43) << 1440;
    // Wide frames are measured inwards from each side in bands of 16 columns,
    // each twice as wide as the last after a band with no non-black column.
    QTest::newRow("single-column edges far in from both sides")
        << frame_with_columns(20, 1024, {{255, 255}, {768, 768}}) << 514;
    QTest::newRow("single-column edges one column further in")
        << frame_with_columns(20, 1024, {{256, 256}, {767, 767}}) << 512;
    QTest::newRow("narrow span deep inside")
        << frame_with_columns(20, 3000, {{1500, 1502}}) << 3;
    QTest::newRow("single column deep inside")
        << frame_with_columns(20, 1000, {{600, 600}}) << 1;
    QTest::newRow("all black over many bands") << frame_with_columns(20, 1300, {}) << 1;
    // The outermost bright pixels lie in different rows: every row counts.
    cv::Mat scattered(20, 300, CV_8UC3, cv::Scalar::all(0));
    // In 20 rows one lit pixel is enough for its column, 255 against 200. The outermost ones are
    // in columns 40 and 280, so the width is 280 - 40 + 1 = 241.
    scattered.at<cv::Vec3b>(0, 200) = {255, 255, 255};
    scattered.at<cv::Vec3b>(10, 40) = {255, 255, 255};
    scattered.at<cv::Vec3b>(19, 280) = {255, 255, 255};
    QTest::newRow("outermost pixels in different rows") << scattered << 241;
    // Columns of dim pixels that are still black sit outside the span.
    cv::Mat dim = frame_with_columns(40, 700, {{0, 99}, {600, 699}}, -1, 5);
    dim(cv::Rect(300, 0, 10, 2)).setTo(cv::Scalar::all(255)); // 2 of 40 pixels are enough
    // Columns 300 to 309 alone count. Two lit pixels of 40 give 510 against 400, where a single
    // one would give 255 and fail.
    QTest::newRow("dim but black columns") << dim << 10;

    // Letterbox: the black rows still count, so 42 lit pixels of 1080 rows
    // are not enough even though the picture is only 800 rows high.
    cv::Mat letterbox(1080, 100, CV_8UC3, cv::Scalar::all(0));
    letterbox(cv::Rect(10, 140, 1, 42)).setTo(cv::Scalar::all(255));
    letterbox(cv::Rect(20, 140, 1, 43)).setTo(cv::Scalar::all(255));
    letterbox(cv::Rect(90, 140, 1, 43)).setTo(cv::Scalar::all(255));
    // Column 10 drops out and columns 20 to 90 make 71. Taken over 800 rows, its 42 pixels would
    // count, 10710 against 8000, and the width would be 81.
    QTest::newRow("letterbox keeps the full row count") << letterbox << 71;

    // The grey conversion weights the channels: blue 40 alone is grey 5,
    // red 20 alone and green 10 alone are grey 6. Read as RGB, the first
    // column would count and the second would not.
    cv::Mat channels(20, 4, CV_8UC3, cv::Scalar::all(0));
    channels.col(0).setTo(cv::Scalar(40, 0, 0));
    channels.col(1).setTo(cv::Scalar(0, 0, 20));
    channels.col(2).setTo(cv::Scalar(0, 0, 0));
    channels.col(3).setTo(cv::Scalar(0, 10, 0));
    // Columns 1 to 3 make 3; the black column 2 lies between the edges and is included. Read in
    // the wrong order, column 0 would become an edge and the result would be 4.
    QTest::newRow("channels read as blue, green, red") << channels << 3;
    cv::Mat blue_dim(20, 600, CV_8UC3, cv::Scalar(40, 0, 0)); // grey 5 throughout
    blue_dim(cv::Rect(250, 0, 30, 20)).setTo(cv::Scalar(0, 0, 20));
    QTest::newRow("bright but black columns") << blue_dim << 30;
    // A single bright channel of a single pixel: red on the left, blue on
    // the right, in the last row.
    cv::Mat one_channel(20, 100, CV_8UC3, cv::Scalar::all(0));
    one_channel.at<cv::Vec3b>(19, 21) = {0, 0, 255};
    one_channel.at<cv::Vec3b>(19, 78) = {255, 0, 0};
    QTest::newRow("one bright channel") << one_channel << 58;
    // Black but bright columns 16 columns outside the edges.
    cv::Mat beside(20, 300, CV_8UC3, cv::Scalar::all(0));
    for (int x : {100, 250})
        beside.col(x).setTo(cv::Scalar(40, 0, 0));
    for (int x : {116, 234})
        beside.col(x).setTo(cv::Scalar::all(255));
    // The grey 5 columns at 100 and 250 lie exactly 16 columns outside the edges at 116 and 234.
    // The width is 234 - 116 + 1 = 119, so they must not be taken for edges.
    QTest::newRow("edges a band beside black columns") << beside << 119;

    cv::Mat four_channels;
    cv::cvtColor(frame_with_columns(30, 400, {{50, 349}}), four_channels, cv::COLOR_BGR2BGRA);
    QTest::newRow("four channels") << four_channels << 300;
    // clang-format on
}

void TestMain::effective_width()
{
    QFETCH(cv::Mat, frame);
    QFETCH(int, expected);
    // A cv::Mat copy shares its pixels with the source, so only a clone keeps the old values to
    // compare with.
    const cv::Mat before = frame.clone();
    QCOMPARE(get_effective_video_width(frame), expected);
    QCOMPARE(cv::norm(frame, before, cv::NORM_INF), 0.0); // the frame is left alone
}

void TestMain::display_width_data()
{
    // clang-format off
    QTest::addColumn<int>("effective_width");
    QTest::addColumn<int>("shown_width");
    QTest::addColumn<int>("frame_width");
    QTest::addColumn<int>("expected");

    QTest::newRow("1440 of 1920 at 800") << 1440 << 800 << 1920 << 600;
    // 1440 * 711 / 1920 is 533.25, and the fraction is cut off.
    QTest::newRow("1440 of 1920 at 711") << 1440 << 711 << 1920 << 533;
    // Pins the order of the arithmetic. Multiplying first would give exactly 490; forming 490 /
    // 1920 in floating point first lands just below it and truncates to 489.
    QTest::newRow("ratio first: 1920 at 490") << 1920 << 490 << 1920 << 489;
    // An all-black frame has effective width 1, which scales to 0.42 here and truncates to 0, so
    // the strip can vanish altogether.
    QTest::newRow("all black at 800") << 1 << 800 << 1920 << 0;
    QTest::newRow("all black at full width") << 1 << 1920 << 1920 << 1;
    QTest::newRow("scaled up") << 256 << 640 << 320 << 512;
    // clang-format on
}

void TestMain::display_width()
{
    QFETCH(int, effective_width);
    QFETCH(int, shown_width);
    QFETCH(int, frame_width);
    QFETCH(int, expected);
    QCOMPARE(get_effective_display_width(effective_width, shown_width, frame_width), expected);
}

void TestMain::window_form()
{
    // Filled in by open_window() with what it saw of the file dialog, so these checks cover the
    // time before the window is shown.
    DialogSeen seen;
    auto window = open_window(QString(), &seen);
    QVERIFY(seen.shown);
    QCOMPARE(seen.title, QStringLiteral("動画ファイルを選択"));
    QCOMPARE(seen.filters, QStringList{QStringLiteral("動画ファイル (*.mp4 *.avi *.wmv)")});
    QVERIFY(seen.parent_is_window);
    QVERIFY(!seen.window_visible);

    QCOMPARE(window->windowTitle(), QStringLiteral("Video + HID"));
    QCOMPARE(window->objectName(), QStringLiteral("Form"));
    QCOMPARE(window->parent(), nullptr);
    QCOMPARE(window->size(), QSize(800, 600));

    // The casts double as type checks: qobject_cast gives null for another class, and the QVERIFY
    // after it stops the test before the pointer is used.
    auto *outer = qobject_cast<QVBoxLayout *>(window->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_2"));
    QCOMPARE(outer->count(), 1);
    auto *inner = qobject_cast<QVBoxLayout *>(outer->itemAt(0)->layout());
    QVERIFY(inner);
    QCOMPARE(inner->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(inner->count(), 3);

    auto *label = qobject_cast<QLabel *>(inner->itemAt(0)->widget());
    QVERIFY(label);
    QCOMPARE(label->objectName(), QStringLiteral("videoLabel"));
    QCOMPARE(label->text(), QStringLiteral("TextLabel"));
    QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(label->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(label->minimumSize(), QSize(1, 1));
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QVERIFY(!label->hasScaledContents());

    QWidget *draw_area = inner->itemAt(1)->widget();
    QVERIFY(draw_area);
    QCOMPARE(draw_area->objectName(), QStringLiteral("drawArea"));
    QCOMPARE(draw_area->minimumSize(), QSize(0, 40));
    QCOMPARE(draw_area->maximumSize(), QSize(QWIDGETSIZE_MAX, 40));

    // The strip's row: a plain container, centred, margins 0, holding the strip.
    QWidget *container = inner->itemAt(2)->widget();
    QVERIFY(container);
    QCOMPARE(container->parent(), window.get());
    auto *hbox = qobject_cast<QHBoxLayout *>(container->layout());
    QVERIFY(hbox);
    QCOMPARE(hbox->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(hbox->alignment(), Qt::AlignCenter);
    QCOMPARE(hbox->count(), 1);
    auto *strip = qobject_cast<DrawAreaWidget *>(hbox->itemAt(0)->widget());
    QVERIFY(strip);
    QCOMPARE(strip->parent(), container);
    QCOMPARE(strip->minimumHeight(), 40);
    QCOMPARE(strip->maximumHeight(), 40);

    // The timer already runs at this point, though no video was chosen and the window has not been
    // shown.
    QTimer *timer = timer_of(*window);
    QVERIFY(timer);
    QCOMPARE(timer->parent(), window.get());
    QCOMPARE(timer->interval(), 30);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());

    // Of the form's widgets only the label grows with the window.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const int label_height = label->height();
    // The window is 600 high until here, so all of the 100 added pixels must go to the label; the
    // two 40 pixel rows have a fixed height.
    window->resize(800, 700);
    settle_layout();
    QCOMPARE(label->height(), label_height + 100);
    QCOMPARE(draw_area->height(), 40);
    QCOMPARE(draw_area->width(), label->width());
}

void TestMain::no_video_data()
{
    // clang-format off
    QTest::addColumn<QString>("file");   // empty: the dialog is cancelled
    QTest::newRow("dialog cancelled") << QString();
    QTest::newRow("text file named .avi") << QStringLiteral("not_a_video.avi");
    QTest::newRow("zero-byte .mp4") << QStringLiteral("empty.mp4");
    QTest::newRow("mp4 cut in half") << QStringLiteral("half.mp4");
    // clang-format on
}

void TestMain::no_video()
{
    QFETCH(QString, file);
    auto window = open_window(file.isEmpty() ? QString() : path_of(file));
    QVERIFY(!window->has_open_video());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(timer_of(*window)->isActive());
    QTest::qWait(100); // several ticks of the running timer
    // Ticks by hand as well, so that update_frame() without a video is exercised however many
    // timer ticks came before.
    for (int i = 0; i < 3; ++i)
        window->update_frame();
    settle_layout();

    QCOMPARE(label_of(*window)->text(), QStringLiteral("TextLabel"));
    QVERIFY(label_of(*window)->pixmap().isNull());
    DrawAreaWidget *strip = strip_of(*window);
    // The strip has no width on screen although its stored block width is 800: the stored value
    // and the widget's size are separate until a frame is shown.
    QCOMPARE(strip->width(), 0);
    QCOMPARE(strip->get_video_width(), 800); // its initial block width, unseen

    QCOMPARE(close_through_event_loop(*window), 0);
    QVERIFY(!window->isVisible());
}

void TestMain::plays_in_loop_data()
{
    // clang-format off
    QTest::addColumn<QString>("file");
    for (const VideoFormat &format : video_formats()) {
        const QString name = QStringLiteral("bars.") + QLatin1String(format.extension);
        QTest::newRow(format.extension) << name;
    }
    QTest::newRow("non-ASCII name") << QStringLiteral("動画 テスト.mp4");
    // clang-format on
}

void TestMain::plays_in_loop()
{
    QFETCH(QString, file);
    auto window = open_window(path_of(file));
    QVERIFY(window->has_open_video());
    show_for_ticks(*window);

    QLabel *label = label_of(*window);
    DrawAreaWidget *strip = strip_of(*window);
    QWidget *container = strip->parentWidget();

    // Each shown frame sizes the strip to its non-black span at the shown scale
    // and centres it under the picture.
    const auto check_frame = [&](int frame_index) {
        const QSize shown = QSize(fixture_size.width, fixture_size.height)
                                .scaled(label->size(), Qt::KeepAspectRatio);
        QCOMPARE(label->pixmap().size(), shown);
        const int expected = fixture_widths[frame_index] * shown.width() / fixture_size.width;
        QCOMPARE(strip->get_video_width(), expected);
        QCOMPARE(strip->minimumSize(), QSize(expected, 40));
        // The minimum size is set during the tick, but the strip gets its actual width and
        // position from the layout, which runs on posted events.
        settle_layout();
        QCOMPARE(strip->width(), expected);
        QCOMPARE(strip->x(), (container->width() - expected) / 2);
    };

    for (int frame_index = 0; frame_index < 3; ++frame_index) {
        window->update_frame();
        check_frame(frame_index);
    }

    // After the last frame: one tick goes back to the start and draws nothing.
    const qint64 last_picture = label->pixmap().cacheKey();
    const int last_width = strip->get_video_width();
    window->update_frame();
    QCOMPARE(label->pixmap().cacheKey(), last_picture);
    QCOMPARE(strip->get_video_width(), last_width);
    window->update_frame();
    check_frame(0);

    // A resize takes effect at the next shown frame.
    const int shown_before = label->pixmap().width();
    window->resize(window->width() + 100, window->height() - 200);
    settle_layout();
    window->update_frame();
    // Frame 0 was shown just before the resize, so this tick shows frame 1. The picture gets
    // narrower although the window is 100 wider, because the height, now 200 less, limits the
    // scaling.
    check_frame(1);
    QVERIFY(label->pixmap().width() < shown_before);

    window->close();
}

void TestMain::strip_measures_frame_as_read()
{
    // Dark red side bars, BGR (0, 0, 30): grey 9 in the order OpenCV reads,
    // so they count; with red and blue swapped they would be grey 3, black.
    cv::Mat frame = bar_frame(fixture_size, 96, 223);
    for (int x : {32, 256})
        frame(cv::Rect(x, 0, 32, fixture_size.height)).setTo(cv::Scalar(0, 0, 30));
    cv::Mat swapped;
    cv::cvtColor(frame, swapped, cv::COLOR_BGR2RGB);
    QCOMPARE(get_effective_video_width(frame), 256);
    QCOMPARE(get_effective_video_width(swapped), 128);

    // FFV1 is lossless, so the window reads these very pixels.
    const QString path = path_of(QStringLiteral("red_bars.avi"));
    QVERIFY(write_video(path, {"avi", "FFV1"}, fixture_size, {frame}));
    cv::Mat read_back;
    QVERIFY(cv::VideoCapture(path.toStdString(), cv::CAP_FFMPEG).read(read_back));
    // The rest of the test depends on this: a changed pixel value could move the edges for reasons
    // that have nothing to do with channel order.
    QCOMPARE(cv::norm(read_back, frame, cv::NORM_INF), 0.0);

    auto window = open_window(path);
    show_for_ticks(*window);
    window->update_frame();
    // The window must arrive at the same width as the plain functions do for 256, not for the
    // swapped 128.
    QCOMPARE(
        strip_of(*window)->get_video_width(),
        get_effective_display_width(256, label_of(*window)->pixmap().width(), fixture_size.width));
}

void TestMain::frame_timer_drives_playback()
{
    // The timer is left running and update_frame() is not called here, so a picture can come from
    // the timer alone.
    auto window = open_shown_window(path_of(QStringLiteral("bars.avi")));
    QTRY_VERIFY(!label_of(*window)->pixmap().isNull());
    QTRY_VERIFY(strip_of(*window)->width() > 0);
}

void TestMain::close_releases_capture()
{
    auto window = open_window(path_of(QStringLiteral("bars.mp4")));
    show_for_ticks(*window);
    window->update_frame();
    const qint64 picture = label_of(*window)->pixmap().cacheKey();

    window->close();
    QVERIFY(!window->has_open_video());
    // The test still owns the window after close(), so a late tick can reach an object whose
    // capture is gone.
    window->update_frame(); // a tick after the close does nothing
    QCOMPARE(label_of(*window)->pixmap().cacheKey(), picture);
}

void TestMain::normal_close_exits_with_status_0()
{
    auto window = open_window(path_of(QStringLiteral("bars.wmv")));
    window->show();
    // The 200 ms leave time for several 30 ms ticks, so the window is closed during playback and
    // not before it.
    QTimer::singleShot(200, window.get(), &QWidget::close);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!window->isVisible());
}

void TestMain::startup_error_exits_with_status_1()
{
    // The real program, started where Qt cannot make its platform.
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VIDEO_HID_EXECUTABLE), {});
    QVERIFY(program.waitForFinished(30000));
    // Qt normally aborts on a fatal error, which would show up as a crash exit. The program has to
    // turn it into an ordinary exit with status 1.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    const QByteArray errors = program.readAllStandardError();
    QVERIFY2(errors.contains("video_hid: 起動エラー: Qt fatal error: "), errors.constData());
    QVERIFY(program.readAllStandardOutput().isEmpty());
}

void TestMain::error_in_event_handler_is_one_line()
{
    class Throwing : public QObject
    {
    public:
        bool event(QEvent *event) override
        {
            if (event->type() == QEvent::User)
                throw std::runtime_error("broken frame");
            return QObject::event(event);
        }
    } throwing;

    StdoutCapture capture;
    // The event must be on the heap, as the queue takes ownership of it.
    QCoreApplication::postEvent(&throwing, new QEvent(QEvent::User));
    // Delivers the event on this thread before returning, so the line has been printed when the
    // text is read. The exception must be caught during delivery; otherwise it would come out of
    // this call.
    QCoreApplication::sendPostedEvents(&throwing, QEvent::User);
    const QByteArray seen = capture.text();
    capture.restore();
    QCOMPARE(seen, QByteArray("❌ エラー: std::runtime_error: broken frame\n"));
}

void TestMain::damaged_file_loops_back()
{
    auto window = open_window(path_of(QStringLiteral("half.avi")));
    QVERIFY(window->has_open_video());
    show_for_ticks(*window);
    QLabel *label = label_of(*window);

    // Frames play until the damage, where one tick draws nothing and goes
    // back to the start; the next one shows the first frame again.
    int shown = 0;
    qint64 picture = 0;
    for (;;) {
        window->update_frame();
        // The frames look alike, so the key is compared and not the picture. A null pixmap has key
        // 0, so a first tick without a picture also ends the loop, with shown still 0, and the
        // check after it fails.
        if (label->pixmap().cacheKey() == picture)
            break;
        picture = label->pixmap().cacheKey();
        // The uncut video has 20 frames. Showing the twentieth would mean that the cut had no
        // effect, and the limit also keeps the loop from running on.
        QVERIFY2(++shown < 20, "the damaged part was never reached");
    }
    QVERIFY(shown > 0);
    window->update_frame();
    QVERIFY(label->pixmap().cacheKey() != picture);
    QCOMPARE(strip_of(*window)->get_video_width(),
             get_effective_display_width(fixture_widths[0], label->pixmap().width(),
                                         fixture_size.width));
    QCOMPARE(close_through_event_loop(*window), 0);
}

void TestMain::init()
{
    // Clears what earlier tests scripted, so that a leftover report cannot reach the next window.
    hidapi_standin::reset(); // no reader runs between tests
}

void TestMain::switch_reports_data()
{
    // clang-format off
    QTest::addColumn<QList<QByteArray>>("reports");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QVariant>("frame");

    const QVariant none;
    const QByteArray valid = report(0x21, 0x02);

    QTest::newRow("exactly 6 bytes") << QList{valid} << QByteArray() << "00100000" << none;
    // Bytes after the sixth are ignored, so the footer is looked for at a fixed place and not at
    // the end of the data.
    QTest::newRow("64 bytes") << QList{valid + QByteArray(58, '\xff')} << QByteArray()
                              << "00100000" << none;
    QTest::newRow("5 bytes") << QList{valid.left(5)} << too_short << "00000000" << none;
    QTest::newRow("1 byte") << QList{bytes({0x7E})} << too_short << "00000000" << none;
    QTest::newRow("wrong footer") << QList{bytes({0x7E, 0x5A, 0x21, 0x02, 0x0D, 0x0B})}
                                  << bad_footer << "00000000" << none;
    QTest::newRow("footer reversed") << QList{bytes({0x7E, 0x5A, 0x21, 0x02, 0x0A, 0x0D})}
                                     << bad_footer << "00000000" << none;
    // With both ends wrong only the header line is expected, so the header is checked first and
    // the first failure ends the checks.
    QTest::newRow("wrong header and footer")
        << QList{bytes({0x7F, 0x5A, 0x21, 0x02, 0x0D, 0x0B})} << bad_header << "00000000" << none;
    QTest::newRow("wrong second header byte")
        << QList{bytes({0x7E, 0x5B, 0x21, 0x02, 0x0D, 0x0A})} << bad_header << "00000000" << none;
    QTest::newRow("valid behind one extra byte") << QList{QByteArray(1, '\0') + valid}
                                                 << bad_header << "00000000" << none;
    QTest::newRow("rejected report between valid ones")
        << QList{valid, valid.left(3), report(0x21, 0x05)} << too_short << "00100100" << none;

    // 0x87 and 255 are negative where char is signed, so they show that such a switch number does
    // not end up as a valid area.
    for (int switch_no : {0, 6, 8, 0x31, 0x87, 255}) {
        QTest::addRow("switch %d ignored", switch_no)
            << QList{report(0x21, switch_no)} << QByteArray() << "00000000" << none;
    }
    // Area 2 is shown first, then a command other than 0x21 for the same switch has to hide it
    // again.
    for (int cmd : {0x00, 0x20, 0x22, 0xA1, 0xFF}) {
        QTest::addRow("command 0x%02x hides", cmd)
            << QList{valid, report(cmd, 0x02)} << QByteArray() << "00000000" << none;
    }
    // Taken with the other rows and reader_report_reaches_strip(), the table is switch 1 to area
    // 6, 2 to 2, 3 to 4, 4 to 0 and 5 to 5. That lights 0, 2, 4, 5 and 6.
    QTest::newRow("switches 1 to 5 by the table")
        << QList{report(0x21, 1), report(0x21, 2), report(0x21, 3), report(0x21, 4),
                 report(0x21, 5)}
        << QByteArray() << "10101110" << none;
    QTest::newRow("showing twice keeps it shown")
        << QList{valid, valid} << QByteArray() << "00100000" << none;

    QTest::newRow("switch 7 on") << QList{report(0x55, 7)} << mode_on << "00000000" << QVariant(7);
    QTest::newRow("switch 7 toggles whatever its command")
        << QList{report(0x21, 7), report(0x00, 7)} << mode_on + mode_off << "00000000" << none;
    QTest::newRow("mode on: switch 1 drives area 7")
        << QList{report(0x21, 1), report(0x21, 7), report(0x21, 1)} << mode_on << "00000011"
        << QVariant(7);
    // Step by step: switch 1 shows area 6, the mode goes on, switch 1 shows and then hides area 7,
    // the mode goes off, and the last report hides area 6. Each hide acts on the area that the
    // mode selects at that moment.
    QTest::newRow("whole switch-7 sequence")
        << QList{report(0x21, 1), report(0x21, 7), report(0x21, 1), report(0x00, 1),
                 report(0x21, 7), report(0x00, 1)}
        << mode_on + mode_off << "00000000" << none;
    QTest::newRow("area 7 stays shown after mode off")
        << QList{report(0x21, 7), report(0x21, 1), report(0x21, 7)} << mode_on + mode_off
        << "00000001" << none;
    QTest::newRow("mode off again: switch 1 drives area 6")
        << QList{report(0x21, 7), report(0x21, 1), report(0x21, 7), report(0x21, 1)}
        << mode_on + mode_off << "00000011" << none;
    // clang-format on
}

void TestMain::switch_reports()
{
    QFETCH(QList<QByteArray>, reports);
    QFETCH(QByteArray, lines);
    QFETCH(QString, flags);
    QFETCH(QVariant, frame);

    auto window = open_window(QString());
    DrawAreaWidget *strip = strip_of(*window);

    StdoutCapture capture;
    for (const QByteArray &data : reports)
        window->handle_hid_data(data);
    // Text is read and the capture ended before the comparisons, as a failing QCOMPARE returns
    // from the function at once.
    const QByteArray seen = capture.text();
    capture.restore();

    QCOMPARE(seen, lines);
    QCOMPARE(flags_of(*strip), flags);
    QCOMPARE(frame_of(*strip), frame);
}

void TestMain::reports_before_event_loop_are_handled_in_order()
{
    hidapi_standin::push_report(report(0x21, 7));
    hidapi_standin::push_report(report(0x21, 1));
    auto window = open_window(QString());
    // A third read shows that the reader has got past both reports, so they are waiting for this
    // thread when the flags are checked.
    QVERIFY(hidapi_standin::wait_for_reads(3, 5000));
    DrawAreaWidget *strip = strip_of(*window);
    QCOMPARE(flags_of(*strip), QStringLiteral("00000000")); // queued, not yet handled

    StdoutCapture capture;
    // One pass has to deliver both reports. No timed wait is needed, as they are already queued.
    QCoreApplication::processEvents();
    const QByteArray seen = capture.text();
    capture.restore();
    // In the other order switch 1 would have shown area 6.
    QCOMPARE(seen, mode_on);
    QCOMPARE(flags_of(*strip), QStringLiteral("00000001"));
    QCOMPARE(frame_of(*strip), QVariant(7));
}

void TestMain::reader_report_reaches_strip()
{
    auto window = open_shown_window(QString());
    hidapi_standin::push_report(report(0x21, 4));
    // Switch 4 drives area 0. The report crosses from the reader thread, so the check is repeated
    // while events are processed.
    QTRY_VERIFY(strip_of(*window)->get_rectangle_visibility(0));
    QCOMPARE(hidapi_standin::call_texts().constFirst(),
             QStringLiteral("hid_open(0x2e8a, 0x000a, null)"));
}

void TestMain::close_joins_reader()
{
    auto window = open_shown_window(QString());
    // Makes sure the reader is well into its polling, so that close() has a running thread to
    // stop.
    QVERIFY(hidapi_standin::wait_for_reads(5, 5000));

    QElapsedTimer clock;
    clock.start();
    window->close();
    const qint64 elapsed = clock.nsecsElapsed();
    qInfo("close stopped and joined the reader in %.2f ms", static_cast<double>(elapsed) / 1e6);

    // Checked right after close() returns: the device must have been closed by then, with no call
    // made after it.
    QCOMPARE(hidapi_standin::call_texts().constLast(), QStringLiteral("hid_close(dev)"));
    const int reads = hidapi_standin::read_count();
    QTest::qWait(50);
    QCOMPARE(hidapi_standin::read_count(), reads); // the thread has ended
}

void TestMain::reader_absent_at_start()
{
    hidapi_standin::fail_open(L"No HID devices with requested VID/PID found in the system.");
    StdoutCapture capture;
    auto window = open_shown_window(QString());
    const QByteArray line =
        reader_error + "No HID devices with requested VID/PID found in the system.\n";
    // The reader fails on its own thread at a time the test cannot know, so the output is polled
    // until it matches.
    QTRY_COMPARE(capture.text(), line);

    QElapsedTimer clock;
    clock.start();
    window->close();
    qInfo("close after a failed reader took %.2f ms",
          static_cast<double>(clock.nsecsElapsed()) / 1e6);
    // Closing after the reader has already ended must not print the error a second time.
    QCOMPARE(capture.text(), line); // nothing more
    capture.restore();
    QCOMPARE(flags_of(*strip_of(*window)), QStringLiteral("00000000"));
    QCOMPARE(frame_of(*strip_of(*window)), QVariant());
}

void TestMain::reader_failing_mid_run()
{
    hidapi_standin::push_report(report(0x21, 7));
    hidapi_standin::push_report(report(0x21, 2));
    hidapi_standin::push_read_failure(
        L"hid_read_timeout: unexpected poll error (device disconnected)");
    StdoutCapture capture;
    auto window = open_shown_window(QString());
    const QByteArray error_line =
        reader_error + "hid_read_timeout: unexpected poll error (device disconnected)\n";
    DrawAreaWidget *strip = strip_of(*window);
    // The mode is on by now, yet switch 2 still drives area 2; the mode redirects switch 1.
    QTRY_COMPARE(flags_of(*strip), QStringLiteral("00100000"));
    QTRY_VERIFY(capture.text().contains(error_line));

    // The reader's line and the window's come from two threads, in either
    // order; each comes once.
    const QByteArray seen = capture.text();
    QVERIFY2(seen == mode_on + error_line || seen == error_line + mode_on, seen.constData());
    // The window goes on: the states stay as the last report left them.
    QCOMPARE(frame_of(*strip), QVariant(7));
    // The log holds no hid_close although the reader has stopped on its error.
    QCOMPARE(hidapi_standin::call_texts().filter(QStringLiteral("hid_close")), QStringList());
    QCOMPARE(close_through_event_loop(*window), 0);
    capture.restore();
}

void TestMain::reader_flood_loses_nothing()
{
    // A report on every poll pass for about four seconds: each toggles the
    // mode, so its line tells whether one was lost or reordered.
    constexpr int count = 400;
    // Commands alternate between show and another value to confirm that switch 7 toggles on either
    // one.
    for (int i = 0; i < count; ++i)
        hidapi_standin::push_report(report(i % 2 ? 0x00 : 0x21, 7));
    StdoutCapture capture;
    auto window = open_shown_window(QString());
    // Waiting for more than count reads means that the last report has been taken. The longer
    // timeout is needed because the default of five seconds leaves little room beyond the four
    // this takes.
    QTRY_VERIFY_WITH_TIMEOUT(hidapi_standin::read_count() > count, 30000);
    // Taken by the reader is not yet handled by the window, so the printed lines are awaited
    // separately.
    QTRY_COMPARE(capture.text().count('\n'), count);
    QByteArray expected;
    for (int i = 0; i < count; ++i)
        expected += i % 2 ? mode_off : mode_on;
    QCOMPARE(capture.text(), expected);
    capture.restore();
    // An even number of toggles ends with the mode off, hence no frame.
    QCOMPARE(frame_of(*strip_of(*window)), QVariant());
    QCOMPARE(close_through_event_loop(*window), 0);
}

int main(int argc, char *argv[])
{
    // Comes before the application object, because Qt picks its platform from the environment
    // while that object is being constructed.
    pin_test_environment();
    // Qt's own dialog, which the test can drive; the program itself keeps
    // the platform's.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // The program's own application class is used, so error_in_event_handler_is_one_line()
    // exercises its event delivery. It is declared before the test object and therefore outlives
    // it.
    Application app(argc, argv);
    TestMain test;
    return run_tests_outside_capture(&test, argc, argv);
}

#include "tst_main.moc"
