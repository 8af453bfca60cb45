// Measures the per-frame work of the program on frames of three sizes: the
// steps of a tick one by one (the conversion to RGB, the pixmap, its smooth
// scaling to the window's label, the effective width), the three OpenCV steps
// of the effective width over the whole frame, the decode of one frame, and
// one whole tick of the frame timer. Each runs once every 30 ms, as the timer
// runs a tick; printed are the median wall time of a run and the process's
// CPU time per run, in milliseconds. Not a test: nothing is asserted.

#include "main_app.h"
#include "window_driver.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int runs = 60;
constexpr int video_frames = 30;

struct Cost
{
    double wall_ms;
    double cpu_ms;
};

double cpu_ms_of_this_process()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPU time counts the pauses too: worker threads that spin after a step
// cost CPU that the step caused.
Cost measure(const std::function<void()> &work)
{
    work(); // warm up caches and thread pools
    std::vector<double> times;
    times.reserve(runs);
    const double cpu_before = cpu_ms_of_this_process();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(30);
        QElapsedTimer clock;
        clock.start();
        work();
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    std::this_thread::sleep_until(next);
    const double cpu = (cpu_ms_of_this_process() - cpu_before) / runs;
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return {times[runs / 2], cpu};
}

// A picture with detail, black bars at the sides, as a film in a 4:3 frame.
cv::Mat sample_frame(cv::Size size)
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
    cv::Mat picture = frame(cv::Rect(size.width / 8, 0, size.width * 3 / 4, size.height));
    cv::randu(picture, cv::Scalar::all(20), cv::Scalar::all(235));
    cv::GaussianBlur(picture, picture, cv::Size(9, 9), 0);
    return frame;
}

bool write_sample_video(const QString &path, cv::Size size)
{
    cv::VideoWriter writer(path.toStdString(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25.0, size);
    if (!writer.isOpened())
        return false;
    const cv::Mat frame = sample_frame(size);
    for (int i = 0; i < video_frames; ++i)
        writer.write(frame);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    Application app(argc, argv);
    size_worker_pools(); // as the program does
    QTemporaryDir dir;

    std::printf("%d runs, 30 ms apart; wall (median) / CPU (mean), milliseconds\n", runs);
    std::printf("%-10s %13s %13s %13s %13s %13s %13s %13s\n", "frame", "to RGB", "pixmap", "scaled",
                "eff. width", "whole frame", "decode", "tick");

    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        const QString path = dir.filePath(QStringLiteral("sample_%1.mp4").arg(size.height));
        if (!write_sample_video(path, size)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        // The window at its start size, for its label's size and for the tick.
        auto window = open_window(path);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return 1;
        window->findChild<QTimer *>()->stop();
        const QSize label = window->findChild<QLabel *>(QStringLiteral("videoLabel"))->size();

        const cv::Mat frame = sample_frame(size);
        cv::Mat rgb_image;
        const Cost to_rgb = measure([&] { cv::cvtColor(frame, rgb_image, cv::COLOR_BGR2RGB); });
        const QImage qt_image(rgb_image.data, rgb_image.cols, rgb_image.rows,
                              qsizetype{3} * rgb_image.cols, QImage::Format_RGB888);
        QPixmap pixmap;
        const Cost to_pixmap = measure([&] { pixmap = QPixmap::fromImage(qt_image); });
        const Cost scaled = measure(
            [&] { (void)pixmap.scaled(label, Qt::KeepAspectRatio, Qt::SmoothTransformation); });
        const Cost effective = measure([&] { (void)get_effective_video_width(frame); });
        const Cost whole_frame = measure([&] {
            cv::Mat gray, thresh, sums;
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            cv::threshold(gray, thresh, 5, 255, cv::THRESH_BINARY);
            cv::reduce(thresh, sums, 0, cv::REDUCE_SUM, CV_32S);
        });

        cv::VideoCapture capture(path.toStdString());
        cv::Mat decoded;
        const Cost decode = measure([&] {
            if (!capture.read(decoded)) {
                capture.set(cv::CAP_PROP_POS_FRAMES, 0);
                capture.read(decoded);
            }
        });

        const Cost tick = measure([&] { window->update_frame(); });
        window->close();

        std::printf("%4dx%-5d", size.width, size.height);
        for (const Cost &cost : {to_rgb, to_pixmap, scaled, effective, whole_frame, decode, tick})
            std::printf(" %6.2f/%6.2f", cost.wall_ms, cost.cpu_ms);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
