#pragma once

// Small real video files for the tests and the benchmark, written through
// OpenCV's FFmpeg back end.

#include <QString>

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

struct VideoFormat
{
    const char *extension; // "mp4", "avi" or "wmv"
    const char *fourcc;    // codec stored in that container
};

// The three containers the program's file dialog offers.
const std::vector<VideoFormat> &video_formats();

// A frame black but for a grey picture covering columns first..last.
cv::Mat bar_frame(cv::Size size, int first, int last);

// Writes the frames, all of `size`, in order; returns false when the writer
// could not be opened.
bool write_video(const QString &path, const VideoFormat &format, cv::Size size,
                 const std::vector<cv::Mat> &frames);

// Writes one frame per {first, last} span; returns false when the writer
// could not be opened.
bool write_bar_video(const QString &path, const VideoFormat &format, cv::Size size,
                     const std::vector<std::pair<int, int>> &spans);
