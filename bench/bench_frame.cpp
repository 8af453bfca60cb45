// Measures the per-frame work of the program on frames of three sizes: the
// effective width, the floor that it cannot beat (the same three OpenCV steps
// alone), the decode of one frame, and one whole tick of the frame timer.
// Prints the median of each in milliseconds. Not a test: nothing is asserted.

#include "main_app.h"
#include "video_fixtures.h"
#include "window_driver.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int runs = 60;
constexpr int video_frames = 30;

double median_ms(const std::function<void()> &work)
{
    work(); // warm up caches and thread pools
    std::vector<double> times;
    times.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[runs / 2];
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
    QTemporaryDir dir;

    std::printf("median of %d runs, milliseconds\n", runs);
    std::printf("%-10s %12s %12s %12s %12s\n", "frame", "eff. width", "floor", "decode", "tick");

    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        const cv::Mat frame = sample_frame(size);

        const double effective = median_ms([&] { (void)get_effective_video_width(frame); });
        const double floor = median_ms([&] {
            cv::Mat gray, thresh, sums;
            cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
            cv::threshold(gray, thresh, 5, 255, cv::THRESH_BINARY);
            cv::reduce(thresh, sums, 0, cv::REDUCE_SUM, CV_32S);
        });

        const QString path = dir.filePath(QStringLiteral("sample_%1.mp4").arg(size.height));
        if (!write_sample_video(path, size)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        cv::VideoCapture capture(path.toStdString());
        cv::Mat decoded;
        const double decode = median_ms([&] {
            if (!capture.read(decoded)) {
                capture.set(cv::CAP_PROP_POS_FRAMES, 0);
                capture.read(decoded);
            }
        });

        // One tick as the timer runs it, in the window at its start size.
        auto window = open_window(path);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return 1;
        window->findChild<QTimer *>()->stop();
        const double tick = median_ms([&] { window->update_frame(); });
        window->close();

        std::printf("%4dx%-5d %12.3f %12.3f %12.3f %12.3f\n", size.width, size.height, effective,
                    floor, decode, tick);
    }
    return 0;
}
