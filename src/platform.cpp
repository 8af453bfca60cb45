#include "platform.h"

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <csignal>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

#ifdef _WIN32
void bind_to_null(std::FILE *stream)
{
    // A GUI-subsystem process without a console has no handle for the stream.
    if (_fileno(stream) < 0) {
        std::FILE *reopened = std::freopen("NUL", "w", stream);
        (void)reopened;
    }
}
#else
void bind_to_null(int fd)
{
    if (fcntl(fd, F_GETFD) != -1)
        return; // the parent gave us this stream
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0)
        return;
    if (null_fd != fd) {
        dup2(null_fd, fd); // dup2 clears close-on-exec on the target
        close(null_fd);
    } else {
        fcntl(fd, F_SETFD, 0);
    }
}
#endif

} // namespace

void bind_missing_standard_streams()
{
#ifdef _WIN32
    bind_to_null(stdout);
    bind_to_null(stderr);
#else
    bind_to_null(STDOUT_FILENO);
    bind_to_null(STDERR_FILENO);
#endif
}

void ignore_closed_pipes()
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

const char *application_icon_resource()
{
#ifdef _WIN32
    return nullptr;
#else
    return ":/icons/video_hid.png";
#endif
}

void write_line(std::string_view utf8_text)
{
    std::string line;
    line.reserve(utf8_text.size() + 1);
    line.append(utf8_text);
    line.push_back('\n');
    // One fwrite holds the stream's lock for the whole line.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace platform
