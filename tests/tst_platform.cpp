#include "platform.h"
#include "stdout_capture.h"
#include "test_environment.h"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char child_flag[] = "--child-streams";
const char line_child_flag[] = "--child-line";
const char closed_pipe_child_flag[] = "--child-closed-pipe";

// In a child started with some of its standard streams closed: binds them,
// writes to both, and records in `report_path` where each stream leads.
int run_stream_child(const char *report_path)
{
    // Comes before anything else is opened: open() takes the lowest free number, so an earlier
    // file could land on a closed stream's 1 or 2.
    platform::bind_missing_standard_streams();

    struct stat null_device
    {};
    stat("/dev/null", &null_device);
    std::string report;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat target
        {};
        // fstat() fails on a number that is not open. Comparing st_rdev tells the null device from
        // other character devices, such as a terminal, which count as given.
        if (fstat(fd, &target) != 0)
            report += "closed ";
        else if (S_ISCHR(target.st_mode) && target.st_rdev == null_device.st_rdev)
            report += "null ";
        else
            report += "given ";
    }
    platform::write_line("line on stdout");
    std::fputs("line on stderr\n", stderr);
    std::fflush(stderr);
    report += (std::ferror(stdout) || std::ferror(stderr)) ? "write-failed" : "write-ok";

    // With the streams bound, a new file can no longer take their numbers.
    const int fd = open(report_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Covers both a failed open (-1) and a file that landed on 0 to 2. The codes 3 and 4 let the
    // parent's exit status check tell this from a short write.
    if (fd <= STDERR_FILENO)
        return 3;
    const auto written = write(fd, report.data(), report.size());
    close(fd);
    return written == static_cast<ssize_t>(report.size()) ? 0 : 4;
}

// In a child with its standard input and output on pipes: writes one line,
// then stays until its input ends.
int run_line_child()
{
    platform::write_line("スイッチ7: ON");
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

// In a child whose standard output is a pipe with no reader: writes lines as
// the program does. Ends with 0 when every write failed with EPIPE and the
// process lived through them.
int run_closed_pipe_child()
{
    platform::ignore_closed_pipes();
    errno = 0;
    for (int i = 0; i < 3; ++i)
        platform::write_line("❌ Header不一致");
    return errno == EPIPE && std::ferror(stdout) ? 0 : 5;
}

QByteArray read_all(int fd)
{
    QByteArray all;
    char buffer[4096];
    ssize_t n = 0;
    // The loop ends at end of file, which a pipe reports only when no write end is left open; the
    // caller must close its own copy first or this blocks.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<int>(n));
    return all;
}

} // namespace

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void write_line_writes_whole_lines();
    void lines_from_two_threads_never_mix();
    void line_reaches_pipe_while_writer_runs();
    void closed_pipe_does_not_end_the_process();
    void missing_streams_bound_to_null_data();
    void missing_streams_bound_to_null();
    void application_icon();
};

void TestPlatform::write_line_writes_whole_lines()
{
    StdoutCapture capture;
    platform::write_line("スイッチ7: ON");
    // An empty line still yields its newline, hence the two at the end of the expected bytes.
    platform::write_line("");
    // Each text with its line end; that a line leaves at once is shown by
    // line_reaches_pipe_while_writer_runs.
    const QByteArray seen = capture.text();
    // QCOMPARE returns from the function on failure, so the capture ends before the comparison.
    capture.restore();
    QCOMPARE(seen, QByteArray("スイッチ7: ON\n\n"));
}

void TestPlatform::lines_from_two_threads_never_mix()
{
    // With a different letter for each thread, a torn line holds both letters or has the wrong
    // length, and so equals neither string.
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    constexpr int per_thread = 2000;

    StdoutCapture capture;
    std::thread first([&] {
        for (int i = 0; i < per_thread; ++i)
            platform::write_line(a);
    });
    std::thread second([&] {
        for (int i = 0; i < per_thread; ++i)
            platform::write_line(b);
    });
    first.join();
    second.join();
    const QByteArray seen = capture.text();
    capture.restore();

    const QList<QByteArray> lines = seen.split('\n');
    QCOMPARE(lines.size(), 2 * per_thread + 1); // the last is empty after the final '\n'
    int count_a = 0;
    for (int i = 0; i < lines.size() - 1; ++i) {
        const QByteArray &line = lines.at(i);
        QVERIFY2(line == a.c_str() || line == b.c_str(), "a line was mixed with another");
        count_a += line == a.c_str();
    }
    // The loop has shown that each of the 4000 lines is one of the two strings, so 2000 of the
    // first leaves 2000 of the second.
    QCOMPARE(count_a, per_thread);
}

void TestPlatform::line_reaches_pipe_while_writer_runs()
{
    // On a pipe stdout is fully buffered: another process sees the line
    // before the writer ends only if write_line flushed it.
    int out_fds[2];
    int in_fds[2];
    QCOMPARE(pipe2(out_fds, O_CLOEXEC), 0);
    QCOMPARE(pipe2(in_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);

    QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    char *argv[] = {program.data(), const_cast<char *>(line_child_flag), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_fds[0]);
    close(out_fds[1]);

    QByteArray seen;
    pollfd readable{out_fds[0], POLLIN, 0};
    while (spawned == 0 && !seen.endsWith('\n') && poll(&readable, 1, 5000) > 0) {
        char buffer[256];
        const ssize_t n = read(out_fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<int>(n));
    }
    close(in_fds[1]); // the child may end now
    close(out_fds[0]);
    QCOMPARE(spawned, 0);
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);

    QCOMPARE(seen, QByteArray("スイッチ7: ON\n"));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestPlatform::closed_pipe_does_not_end_the_process()
{
    // The reader's end is closed before the child starts, as when
    // `video_hid | head -n 1` has read its line.
    int fds[2];
    QCOMPARE(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child starts with SIGPIPE's default action, whatever this process
    // inherited: an ignored signal would stay ignored across exec.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    char *argv[] = {program.data(), const_cast<char *>(closed_pipe_child_flag), nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    QCOMPARE(spawned, 0);
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);

    QVERIFY2(!WIFSIGNALED(status),
             qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestPlatform::missing_streams_bound_to_null_data()
{
    // clang-format off
    QTest::addColumn<bool>("close_stdout");
    QTest::addColumn<bool>("close_stderr");
    // Holds the words the child writes, in order: stdout, stderr, then the result of the writes.
    QTest::addColumn<QByteArray>("report");

    QTest::newRow("both closed") << true << true << QByteArray("null null write-ok");
    QTest::newRow("stdout closed") << true << false << QByteArray("null given write-ok");
    QTest::newRow("stderr closed") << false << true << QByteArray("given null write-ok");
    QTest::newRow("both given") << false << false << QByteArray("given given write-ok");
    // clang-format on
}

void TestPlatform::missing_streams_bound_to_null()
{
    QFETCH(bool, close_stdout);
    QFETCH(bool, close_stderr);
    QFETCH(QByteArray, report);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray report_path = dir.filePath(QStringLiteral("report")).toLocal8Bit();

    // Given streams go to one pipe, so the test sees what reached them.
    int pipe_fds[2];
    QCOMPARE(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [fd, closed] :
         {std::pair{STDOUT_FILENO, close_stdout}, std::pair{STDERR_FILENO, close_stderr}}) {
        if (closed)
            posix_spawn_file_actions_addclose(&actions, fd);
        else
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
    }
    // Actions run in the order they were added, so the child drops the pipe's own numbers only
    // after the write end has been duplicated.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);

    QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    char *argv[] = {program.data(), const_cast<char *>(child_flag), report_path.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without this the parent would keep a write end open and read_all() would never see end of
    // file.
    close(pipe_fds[1]);
    QCOMPARE(spawned, 0);
    // Drained before waitpid(), so the child cannot stall on a full pipe while the parent waits
    // for it.
    const QByteArray piped = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);

    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QFile file(QString::fromLocal8Bit(report_path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), report);
    // A stream the parent gave still receives the text.
    QCOMPARE(piped.contains("line on stdout"), !close_stdout);
    QCOMPARE(piped.contains("line on stderr"), !close_stderr);
}

void TestPlatform::application_icon()
{
    const char *resource = platform::application_icon_resource();
    QVERIFY(resource);
    // A resource that fails to load gives a null image of size 0 by 0, which the size check
    // catches.
    const QImage icon(QString::fromUtf8(resource));
    QCOMPARE(icon.size(), QSize(256, 256));
    QVERIFY(icon.hasAlphaChannel());
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], child_flag) == 0)
        return run_stream_child(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], line_child_flag) == 0)
        return run_line_child();
    if (argc == 2 && std::strcmp(argv[1], closed_pipe_child_flag) == 0)
        return run_closed_pipe_child();
    pin_test_environment();
    QApplication app(argc, argv);
    TestPlatform test;
    return run_tests_outside_capture(&test, argc, argv);
}

#include "tst_platform.moc"
