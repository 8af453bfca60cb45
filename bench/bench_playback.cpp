// Plays an h264 clip in the program's window for a fixed time, as a user sees
// it, and prints the frames shown per second, the median wall time of one
// tick of the frame timer, and the process's CPU time per shown frame. Where
// mpv is installed, it plays the same file in a window of the same size for
// the same time, and its CPU time per frame and the ratio are printed beside.
// Not a test: nothing is asserted.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_playback [options] [clip...]
//
// Options: --no-mpv (the program alone), --runs N, and the seconds of each
// playback (10 by default).
//
// Each figure is the median of N runs (3 by default); the program's runs and
// mpv's take turns, so that a machine that changes speed weighs on both.
//
// Without clips it writes two of its own (1080p and 2160p h264, a textured,
// panning, grainy picture with black side bars, 30 frames/s, 15 s) into
// clips/ beside the executable and reuses them on later runs.

#include "main_app.h"
#include "window_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <hidapi.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr double warm_up_s = 2.0;
constexpr double clip_fps = 30.0;
constexpr int clip_seconds = 15;

double cpu_seconds_of_this_process()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User plus system time of another process, from /proc/PID/stat.
std::optional<double> cpu_seconds_of(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which is in parentheses: state is the
    // third field of the line, utime and stime the 14th and 15th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void run_event_loop_for(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// Footage-like frames: a detailed texture that pans, a moving disc and fresh
// grain on every frame, in a 4:3 picture between black side bars.
bool write_clip(const QString &path, cv::Size size)
{
    cv::VideoWriter writer(path.toStdString(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('a', 'v', 'c', '1'), clip_fps, size);
    if (!writer.isOpened())
        return false;
    cv::RNG rng(1);
    cv::Mat texture(size.height * 2, size.width * 2, CV_8UC3);
    rng.fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    // Detail of the same size in pixels at every resolution, as a camera
    // gives: a 2160p clip holds four times the detail of a 1080p one.
    cv::GaussianBlur(texture, texture, cv::Size(), 1.3);
    cv::normalize(texture, texture, 20, 235, cv::NORM_MINMAX);

    const int picture_width = size.width * 3 / 4;
    const cv::Rect picture((size.width - picture_width) / 2, 0, picture_width, size.height);
    const int frames = static_cast<int>(clip_fps) * clip_seconds;
    cv::Mat frame(size, CV_8UC3);
    cv::Mat grain(size, CV_16SC3);
    for (int i = 0; i < frames; ++i) {
        frame.setTo(cv::Scalar::all(0));
        cv::Mat shown = frame(picture);
        texture(
            cv::Rect(i * size.width / frames, i * size.height / frames, picture_width, size.height))
            .copyTo(shown);
        cv::circle(shown, cv::Point(i * picture_width / frames, size.height / 2), size.height / 8,
                   cv::Scalar(30, 200, 240), cv::FILLED, cv::LINE_AA);
        rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(4));
        cv::add(shown, grain(picture), shown, cv::noArray(), CV_8U);
        writer.write(frame);
    }
    return true;
}

struct Playback
{
    double frames_per_second = 0;
    double cpu_ms_per_frame = 0;
    double median_tick_ms = 0;
};

// Counts the frames the window shows and times its ticks: an event filter
// sees the timer's event before the tick runs, and a slot connected after
// the window's own sees it end.
class TickWatch : public QObject
{
public:
    TickWatch(QTimer *timer, QLabel *label)
        : label(label)
    {
        timer->installEventFilter(this);
        connect(timer, &QTimer::timeout, this, [this] {
            tick_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            const qint64 key = this->label->pixmap().cacheKey();
            if (key != last_picture) {
                last_picture = key;
                ++shown;
            }
        });
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            clock.start();
        return QObject::eventFilter(watched, event);
    }

    int shown = 0;
    std::vector<double> tick_ms;

private:
    QLabel *label;
    QElapsedTimer clock;
    qint64 last_picture = 0;
};

std::optional<Playback> play_in_window(const QString &path, double seconds)
{
    auto window = open_window(path);
    if (!window->has_open_video())
        return std::nullopt;
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return std::nullopt;
    TickWatch watch(window->findChild<QTimer *>(),
                    window->findChild<QLabel *>(QStringLiteral("videoLabel")));

    run_event_loop_for(warm_up_s);
    const int shown_before = watch.shown;
    watch.tick_ms.clear();
    const double cpu_before = cpu_seconds_of_this_process();
    QElapsedTimer wall;
    wall.start();
    run_event_loop_for(seconds);
    const double cpu = cpu_seconds_of_this_process() - cpu_before;
    const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const int shown = watch.shown - shown_before;
    window->close();
    if (shown == 0)
        return std::nullopt;

    return Playback{shown / elapsed, cpu * 1e3 / shown, median(watch.tick_ms)};
}

// mpv's JSON IPC: one request, and its answer among the events it sends.
class MpvIpc
{
public:
    explicit MpvIpc(const QString &socket_path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socket_path);
        std::copy_n(path.constData(), std::min<qsizetype>(path.size(), sizeof address.sun_path - 1),
                    address.sun_path);
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                fd = s;
            } else {
                close(s);
                QTest::qSleep(50);
            }
        }
    }
    ~MpvIpc()
    {
        if (fd >= 0)
            close(fd);
    }
    MpvIpc(const MpvIpc &) = delete;
    MpvIpc &operator=(const MpvIpc &) = delete;

    bool connected() const { return fd >= 0; }

    std::optional<double> property(const char *name)
    {
        const int id = ++last_id;
        const QByteArray request = QByteArray(R"({"command":["get_property",")") + name +
                                   R"("],"request_id":)" + QByteArray::number(id) + "}\n";
        if (write(fd, request.constData(), static_cast<size_t>(request.size())) != request.size())
            return std::nullopt;
        for (;;) {
            const qsizetype end = pending.indexOf('\n');
            if (end < 0) {
                char buffer[4096];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    return std::nullopt;
                pending.append(buffer, static_cast<qsizetype>(n));
                continue;
            }
            const QJsonObject answer = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            if (answer.value(QLatin1String("request_id")).toInt() != id)
                continue; // an event, or an older answer
            if (answer.value(QLatin1String("error")).toString() != QLatin1String("success"))
                return std::nullopt;
            return answer.value(QLatin1String("data")).toDouble();
        }
    }

private:
    int fd = -1;
    int last_id = 0;
    QByteArray pending;
};

// Counts the frames mpv shows: the frame it is at, followed across loops of
// the file, less those it dropped to keep time.
class MpvFrameCount
{
public:
    explicit MpvFrameCount(MpvIpc &ipc)
        : ipc(ipc)
    {}

    // Takes a reading; call often enough that no whole loop of the file
    // passes between two readings.
    bool update()
    {
        const auto at = ipc.property("estimated-frame-number");
        const auto in_file = ipc.property("estimated-frame-count");
        const auto dropped = ipc.property("frame-drop-count");
        const auto dropped_by_decoder = ipc.property("decoder-frame-drop-count");
        if (!at || !in_file || !dropped || !dropped_by_decoder)
            return false;
        if (last_at) {
            shown += *at >= *last_at ? *at - *last_at : *in_file - *last_at + *at;
            shown -= std::max(0.0, *dropped + *dropped_by_decoder - last_dropped);
        }
        last_at = at;
        last_dropped = *dropped + *dropped_by_decoder;
        return true;
    }

    double shown = 0;

private:
    MpvIpc &ipc;
    std::optional<double> last_at;
    double last_dropped = 0;
};

// mpv's CPU time per shown frame on the same file, over the same time.
std::optional<double> mpv_cpu_ms_per_frame(const QString &mpv, const QString &path, double seconds)
{
    QTemporaryDir dir;
    const QString socket_path = dir.filePath(QStringLiteral("mpv.sock"));
    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.setStandardOutputFile(QProcess::nullDevice());
    player.start(mpv, {QStringLiteral("--no-config"), QStringLiteral("--vo=x11"),
                       QStringLiteral("--hwdec=no"), QStringLiteral("--no-audio"),
                       QStringLiteral("--loop-file=inf"), QStringLiteral("--geometry=800x600"),
                       QStringLiteral("--really-quiet"),
                       QStringLiteral("--input-ipc-server=") + socket_path, path});
    if (!player.waitForStarted())
        return std::nullopt;
    std::optional<double> result;
    {
        MpvIpc ipc(socket_path);
        MpvFrameCount frames(ipc);
        if (ipc.connected()) {
            QTest::qSleep(static_cast<int>(warm_up_s * 1000));
            bool ok = frames.update();
            const auto cpu_before = cpu_seconds_of(player.processId());
            QElapsedTimer wall;
            wall.start();
            while (ok && wall.elapsed() < static_cast<qint64>(seconds * 1000)) {
                QTest::qSleep(100);
                ok = frames.update();
            }
            const auto cpu_after = cpu_seconds_of(player.processId());
            if (ok && cpu_before && cpu_after && frames.shown > 0)
                result = (*cpu_after - *cpu_before) * 1e3 / frames.shown;
        }
    }
    player.terminate();
    if (!player.waitForFinished(5000))
        player.kill();
    player.waitForFinished();
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    hid_init();
    Application app(argc, argv);
    size_worker_pools(); // as the program does

    QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool with_mpv = !arguments.removeAll(QStringLiteral("--no-mpv"));
    int runs = 3;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--runs")); at >= 0) {
        runs = std::max(1, arguments.value(at + 1).toInt());
        arguments.remove(at, std::min<qsizetype>(2, arguments.size() - at));
    }
    double seconds = 10.0;
    if (!arguments.isEmpty() && arguments.first().toDouble() > 0)
        seconds = arguments.takeFirst().toDouble();

    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        std::fprintf(stderr,
                     "warning: running on the '%s' platform; run under an X display "
                     "(xvfb-run) to see what a user sees\n",
                     qPrintable(QGuiApplication::platformName()));

    QStringList clips = arguments;
    if (clips.isEmpty()) {
        const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/clips"));
        dir.mkpath(QStringLiteral("."));
        for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
            const QString path = dir.filePath(QStringLiteral("footage_%1.mp4").arg(size.height));
            if (!QFileInfo::exists(path)) {
                std::printf("writing %s\n", qPrintable(path));
                std::fflush(stdout);
                if (!write_clip(path, size)) {
                    QFile::remove(path);
                    std::fprintf(stderr, "cannot write an h264 clip to %s\n", qPrintable(path));
                    return 1;
                }
            }
            clips << path;
        }
    }

    const QString mpv = with_mpv && QGuiApplication::platformName() == QLatin1String("xcb")
                            ? QStandardPaths::findExecutable(QStringLiteral("mpv"))
                            : QString();
    std::printf("%.0f s of playback each, after %.0f s of warm-up; median of %d runs, the "
                "program's and mpv's taking turns\n",
                seconds, warm_up_s, runs);
    std::printf("%-24s %9s %9s %14s %14s %7s\n", "clip", "frames/s", "tick ms", "CPU ms/frame",
                "mpv ms/frame", "ratio");
    for (const QString &clip : clips) {
        const cv::VideoCapture probe(clip.toStdString());
        const QString name = QStringLiteral("%1x%2 %3")
                                 .arg(probe.get(cv::CAP_PROP_FRAME_WIDTH))
                                 .arg(probe.get(cv::CAP_PROP_FRAME_HEIGHT))
                                 .arg(QFileInfo(clip).fileName());
        std::vector<double> frames_per_second, tick_ms, cpu_ms, mpv_ms;
        for (int run = 0; run < runs; ++run) {
            if (const auto playback = play_in_window(clip, seconds)) {
                frames_per_second.push_back(playback->frames_per_second);
                tick_ms.push_back(playback->median_tick_ms);
                cpu_ms.push_back(playback->cpu_ms_per_frame);
            }
            if (!mpv.isEmpty()) {
                if (const auto reference = mpv_cpu_ms_per_frame(mpv, clip, seconds))
                    mpv_ms.push_back(*reference);
            }
        }
        if (cpu_ms.empty()) {
            std::printf("%-24s cannot be played\n", qPrintable(name));
            continue;
        }
        std::printf("%-24s %9.1f %9.2f %14.1f", qPrintable(name), median(frames_per_second),
                    median(tick_ms), median(cpu_ms));
        if (!mpv_ms.empty())
            std::printf(" %14.1f %6.2fx\n", median(mpv_ms), median(cpu_ms) / median(mpv_ms));
        else
            std::printf(" %14s %7s\n", "-", "-");
        std::fflush(stdout);
    }
    hid_exit();
    return 0;
}
