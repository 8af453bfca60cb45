#include "main_app.h"
#include "stdout_capture.h"
#include "video_fixtures.h"
#include "window_driver.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <opencv2/core.hpp>

#include <memory>

namespace {

DrawAreaWidget *strip_of(MainApp &window) { return window.findChild<DrawAreaWidget *>(); }
QLabel *label_of(MainApp &window) { return window.findChild<QLabel *>(QStringLiteral("videoLabel")); }
QTimer *timer_of(MainApp &window) { return window.findChild<QTimer *>(); }

// Shows the window with its frame timer stopped, so the test drives the ticks.
void show_for_ticks(MainApp &window)
{
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    timer_of(window)->stop();
}

void settle_layout()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

cv::Mat frame_with_columns(int rows, int columns, const std::vector<std::pair<int, int>> &spans,
                           int pixels_per_column = -1, int grey = 255)
{
    cv::Mat frame(rows, columns, CV_8UC3, cv::Scalar::all(0));
    const int height = pixels_per_column < 0 ? rows : pixels_per_column;
    for (const auto &[first, last] : spans)
        frame(cv::Rect(first, 0, last - first + 1, height)).setTo(cv::Scalar::all(grey));
    return frame;
}

const cv::Size fixture_size(320, 240);
// Non-black columns of the fixture videos' three frames (16-aligned, so that
// the codecs keep the edges sharp).
const std::vector<std::pair<int, int>> fixture_spans = {{32, 287}, {64, 255}, {96, 223}};
const int fixture_widths[] = {256, 192, 128};

} // namespace

Q_DECLARE_METATYPE(cv::Mat)

class TestMain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void effective_width_data();
    void effective_width();
    void display_width_data();
    void display_width();

    void window_form();
    void no_video_data();
    void no_video();
    void plays_in_loop_data();
    void plays_in_loop();
    void frame_timer_drives_playback();
    void close_releases_capture();
    void normal_close_exits_with_status_0();
    void startup_error_exits_with_status_1();
    void error_in_event_handler_is_one_line();

private:
    QTemporaryDir dir;
    QString path_of(const QString &name) const { return dir.filePath(name); }
};

void TestMain::initTestCase()
{
    QVERIFY(dir.isValid());
    for (const VideoFormat &format : video_formats()) {
        const QString name = QStringLiteral("bars.") + QLatin1String(format.extension);
        QVERIFY2(write_bar_video(path_of(name), format, fixture_size, fixture_spans),
                 format.extension);
    }
    QVERIFY(write_bar_video(path_of(QStringLiteral("動画 テスト.mp4")), video_formats().front(),
                            fixture_size, fixture_spans));
    QFile text(path_of(QStringLiteral("not_a_video.avi")));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("this is not a video\n");
}

void TestMain::effective_width_data()
{
    QTest::addColumn<cv::Mat>("frame");
    QTest::addColumn<int>("expected");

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
    QTest::newRow("all black") << frame_with_columns(100, 200, {}) << 1;
    QTest::newRow("single column") << frame_with_columns(100, 200, {{77, 77}}) << 1;
    QTest::newRow("two spans, outer width")
        << frame_with_columns(100, 800, {{100, 199}, {500, 599}}) << 500;
    QTest::newRow("first and last column")
        << frame_with_columns(100, 640, {{0, 0}, {639, 639}}) << 640;
    QTest::newRow("1080p with side bars")
        << frame_with_columns(1080, 1920, {{240, 1679}}, 43) << 1440;

    // Letterbox: the black rows still count, so 42 lit pixels of 1080 rows
    // are not enough even though the picture is only 800 rows high.
    cv::Mat letterbox(1080, 100, CV_8UC3, cv::Scalar::all(0));
    letterbox(cv::Rect(10, 140, 1, 42)).setTo(cv::Scalar::all(255));
    letterbox(cv::Rect(20, 140, 1, 43)).setTo(cv::Scalar::all(255));
    letterbox(cv::Rect(90, 140, 1, 43)).setTo(cv::Scalar::all(255));
    QTest::newRow("letterbox keeps the full row count") << letterbox << 71;

    // The grey conversion weights the channels: blue 40 alone is grey 5,
    // red 20 alone and green 10 alone are grey 6. Read as RGB, the first
    // column would count and the second would not.
    cv::Mat channels(20, 4, CV_8UC3, cv::Scalar::all(0));
    channels.col(0).setTo(cv::Scalar(40, 0, 0));
    channels.col(1).setTo(cv::Scalar(0, 0, 20));
    channels.col(2).setTo(cv::Scalar(0, 0, 0));
    channels.col(3).setTo(cv::Scalar(0, 10, 0));
    QTest::newRow("channels read as blue, green, red") << channels << 3;
}

void TestMain::effective_width()
{
    QFETCH(cv::Mat, frame);
    QFETCH(int, expected);
    const cv::Mat before = frame.clone();
    QCOMPARE(get_effective_video_width(frame), expected);
    QCOMPARE(cv::norm(frame, before, cv::NORM_INF), 0.0);   // the frame is left alone
}

void TestMain::display_width_data()
{
    QTest::addColumn<int>("effective_width");
    QTest::addColumn<int>("shown_width");
    QTest::addColumn<int>("frame_width");
    QTest::addColumn<int>("expected");

    QTest::newRow("1440 of 1920 at 800") << 1440 << 800 << 1920 << 600;
    QTest::newRow("1440 of 1920 at 711") << 1440 << 711 << 1920 << 533;
    QTest::newRow("ratio first: 1920 at 490") << 1920 << 490 << 1920 << 489;
    QTest::newRow("all black at 800") << 1 << 800 << 1920 << 0;
    QTest::newRow("all black at full width") << 1 << 1920 << 1920 << 1;
    QTest::newRow("scaled up") << 256 << 640 << 320 << 512;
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
    window->resize(800, 700);
    settle_layout();
    QCOMPARE(label->height(), label_height + 100);
    QCOMPARE(draw_area->height(), 40);
    QCOMPARE(draw_area->width(), label->width());
}

void TestMain::no_video_data()
{
    QTest::addColumn<QString>("file");   // empty: the dialog is cancelled
    QTest::newRow("dialog cancelled") << QString();
    QTest::newRow("text file named .avi") << QStringLiteral("not_a_video.avi");
}

void TestMain::no_video()
{
    QFETCH(QString, file);
    auto window = open_window(file.isEmpty() ? QString() : path_of(file));
    QVERIFY(!window->has_open_video());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(timer_of(*window)->isActive());
    QTest::qWait(100);   // several ticks of the running timer
    for (int i = 0; i < 3; ++i)
        window->update_frame();
    settle_layout();

    QCOMPARE(label_of(*window)->text(), QStringLiteral("TextLabel"));
    QVERIFY(label_of(*window)->pixmap().isNull());
    DrawAreaWidget *strip = strip_of(*window);
    QCOMPARE(strip->width(), 0);
    QCOMPARE(strip->get_video_width(), 800);   // its initial block width, unseen

    window->close();
    QVERIFY(!window->isVisible());
}

void TestMain::plays_in_loop_data()
{
    QTest::addColumn<QString>("file");
    for (const VideoFormat &format : video_formats()) {
        const QString name = QStringLiteral("bars.") + QLatin1String(format.extension);
        QTest::newRow(format.extension) << name;
    }
    QTest::newRow("non-ASCII name") << QStringLiteral("動画 テスト.mp4");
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
    check_frame(1);
    QVERIFY(label->pixmap().width() < shown_before);

    window->close();
}

void TestMain::frame_timer_drives_playback()
{
    auto window = open_window(path_of(QStringLiteral("bars.avi")));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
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
    window->update_frame();   // a tick after the close does nothing
    QCOMPARE(label_of(*window)->pixmap().cacheKey(), picture);
}

void TestMain::normal_close_exits_with_status_0()
{
    auto window = open_window(path_of(QStringLiteral("bars.wmv")));
    window->show();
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
    QCoreApplication::postEvent(&throwing, new QEvent(QEvent::User));
    QCoreApplication::sendPostedEvents(&throwing, QEvent::User);
    const QByteArray seen = capture.text();
    capture.restore();
    QCOMPARE(seen, QByteArray("❌ エラー: std::runtime_error: broken frame\n"));
}

int main(int argc, char *argv[])
{
    // The offscreen platform cannot pass size hints on; it says so each time
    // the strip's minimum size changes.
    static const QtMessageHandler qt_handler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (!message.contains(QLatin1String("does not support propagateSizeHints")))
                qt_handler(type, context, message);
        });
    // Qt's own dialog, which the test can drive; the program itself keeps
    // the platform's.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    Application app(argc, argv);
    TestMain test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main.moc"
