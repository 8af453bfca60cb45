#pragma once

// Captures what the process writes to standard output (file descriptor 1)
// while an instance lives, for tests of the program's lines. Qt Test's own
// log also goes to standard output, so keep the capture around the code
// under test only.

#include <QByteArray>
#include <QStringList>
#include <QTest>

#include <cstdio>
#include <stdexcept>

#include <unistd.h>

class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file = std::tmpfile();
        if (!file)
            throw std::runtime_error("tmpfile failed");
        saved_fd = dup(STDOUT_FILENO);
        dup2(fileno(file), STDOUT_FILENO);
    }

    ~StdoutCapture()
    {
        restore();
        std::fclose(file);
    }

    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written so far, as bytes.
    QByteArray text()
    {
        std::fflush(stdout);
        QByteArray all;
        const long end = lseek(fileno(file), 0, SEEK_END);
        all.resize(static_cast<int>(end));
        if (end > 0 && pread(fileno(file), all.data(), static_cast<size_t>(end), 0) != end)
            throw std::runtime_error("read of the capture failed");
        return all;
    }

    // Stops capturing; text() still returns what was captured.
    void restore()
    {
        if (saved_fd < 0)
            return;
        std::fflush(stdout);
        dup2(saved_fd, STDOUT_FILENO);
        close(saved_fd);
        saved_fd = -1;
    }

private:
    std::FILE *file = nullptr;
    int saved_fd = -1;
};

// Runs a Qt Test object with its log on a duplicate of the original standard
// output, so that a check failing while a capture is active still shows.
inline int run_tests_outside_capture(QObject *test, int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!arguments.contains(QStringLiteral("-o"))) {
        const int log_fd = dup(STDOUT_FILENO);
        arguments << QStringLiteral("-o") << QStringLiteral("/dev/fd/%1,txt").arg(log_fd);
    }
    return QTest::qExec(test, arguments);
}
