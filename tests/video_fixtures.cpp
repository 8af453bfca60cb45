#include "video_fixtures.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

const std::vector<VideoFormat> &video_formats()
{
    static const std::vector<VideoFormat> formats = {
        {"mp4", "mp4v"},
        {"avi", "MJPG"},
        {"wmv", "WMV2"},
    };
    return formats;
}

cv::Mat bar_frame(cv::Size size, int first, int last)
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
    // Both corners are inclusive: first 2 and last 5 fill four columns, from row 0 to height - 1.
    cv::rectangle(frame, cv::Point(first, 0), cv::Point(last, size.height - 1),
                  cv::Scalar(180, 200, 220), cv::FILLED);
    return frame;
}

bool write_video(const QString &path, const VideoFormat &format, cv::Size size,
                 const std::vector<cv::Mat> &frames)
{
    const char *c = format.fourcc;
    cv::VideoWriter writer(path.toStdString(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc(c[0], c[1], c[2], c[3]), 25.0, size);
    if (!writer.isOpened())
        return false;
    for (const cv::Mat &frame : frames)
        writer.write(frame);
    writer.release();
    return true;
}

bool write_bar_video(const QString &path, const VideoFormat &format, cv::Size size,
                     const std::vector<std::pair<int, int>> &spans)
{
    std::vector<cv::Mat> frames;
    frames.reserve(spans.size());
    for (const auto &[first, last] : spans)
        frames.push_back(bar_frame(size, first, last));
    return write_video(path, format, size, frames);
}
