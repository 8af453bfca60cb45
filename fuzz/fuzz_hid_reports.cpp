// libFuzzer target for the main window's switch reports (MainApp::handle_hid_data).
//
// One window, built once with its file dialog cancelled, lives for the whole
// process, as it does in a real run; its reader thread polls the idle hidapi
// stand-in, and no event loop runs, so nothing but the fuzzer calls the slot.
//
// An input is a sequence of HID reports, each encoded as a length byte L
// followed by 1 + L % 64 bytes of report. A last report with fewer bytes left
// than its length byte asks for is taken as it is, when at least one byte is
// left; a length byte alone at the end is dropped.
//
// Every report is checked against the state of the window before it: the line
// on standard output, the areas' visibility flags and the outlined area (7
// while switch-7 mode is on, none while it is off). Any difference prints the
// report, the state before it and what was expected on standard error and
// aborts. The state carries over from one input to the next, so a saved crash
// input may pass when run alone: the printed report and state are what
// reproduce the fault.

#include "hidapi_standin.h"
#include "main_app.h"
#include "window_driver.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The lines that a report may write, each with its line end.
const std::string too_short = "❌ HIDデータ長不足\n";
const std::string bad_header = "❌ Header不一致\n";
const std::string bad_footer = "❌ Footer不一致\n";
const std::string mode_on_line = "スイッチ7: ON\n";
const std::string mode_off_line = "スイッチ7: OFF\n";
const std::string no_line;

struct StripState
{
    std::array<bool, DrawAreaWidget::area_count> flags{};
    std::optional<int> frame;

    bool operator==(const StripState &other) const
    {
        return flags == other.flags && frame == other.frame;
    }
};

MainApp *window = nullptr;
DrawAreaWidget *strip = nullptr;
int output_fd = -1; // read end of the pipe that standard output writes into

StripState snapshot()
{
    StripState state;
    for (int i = 0; i < DrawAreaWidget::area_count; ++i)
        state.flags[static_cast<std::size_t>(i)] = strip->get_rectangle_visibility(i);
    state.frame = strip->get_frame_index();
    return state;
}

// Everything written on standard output since the last call; a single read
// when, as it should, a report wrote one short line at most.
std::string take_output()
{
    std::string text;
    char buffer[4096];
    ssize_t count;
    do {
        count = read(output_fd, buffer, sizeof buffer);
        if (count > 0)
            text.append(buffer, static_cast<std::size_t>(count));
    } while (count == static_cast<ssize_t>(sizeof buffer));
    return text;
}

std::string describe(const StripState &state)
{
    std::string text = "flags ";
    for (bool flag : state.flags)
        text += flag ? '1' : '0';
    text += ", frame ";
    text += state.frame ? std::to_string(*state.frame) : "none";
    return text;
}

// Prints the report, the state before it, what the window did and what it
// should have done, then aborts.
[[noreturn]] void fail(const char *what, const QByteArray &report, const StripState &before,
                       const std::string &output, const StripState &after,
                       const std::string &expected_line, const StripState &expected)
{
    std::fprintf(stderr, "\nfuzz_hid_reports: %s\n  report (%d bytes):", what,
                 static_cast<int>(report.size()));
    for (char byte : report)
        std::fprintf(stderr, " %02x", static_cast<unsigned>(static_cast<std::uint8_t>(byte)));
    std::fprintf(stderr,
                 "\n  before:   %s\n  after:    %s\n  expected: %s\n"
                 "  output:        \"%s\"\n  expected line: \"%s\"\n",
                 describe(before).c_str(), describe(after).c_str(), describe(expected).c_str(),
                 output.c_str(), expected_line.c_str());
    std::abort();
}

// What the window must write and be left with after `report`.
struct Expected
{
    const std::string *line;
    StripState state;
};

Expected expected_after(const QByteArray &report, const StripState &before)
{
    Expected expected{&no_line, before};
    if (report.size() < 6) {
        expected.line = &too_short;
        return expected;
    }
    const auto byte = [&report](int offset) { return static_cast<std::uint8_t>(report[offset]); };
    if (byte(0) != 0x7E || byte(1) != 0x5A) {
        expected.line = &bad_header;
        return expected;
    }
    if (byte(4) != 0x0D || byte(5) != 0x0A) {
        expected.line = &bad_footer;
        return expected;
    }
    const bool mode_on = before.frame == 7;
    const bool visible = byte(2) == 0x21;
    int area = -1;
    switch (byte(3)) {
    case 7:
        expected.line = mode_on ? &mode_off_line : &mode_on_line;
        expected.state.frame = mode_on ? std::nullopt : std::optional<int>(7);
        return expected;
    case 1: area = mode_on ? 7 : 6; break;
    case 2: area = 2; break;
    case 3: area = 4; break;
    case 4: area = 0; break;
    case 5: area = 5; break;
    default: return expected; // ignored
    }
    expected.state.flags[static_cast<std::size_t>(area)] = visible;
    return expected;
}

bool is_known_line(const std::string &output)
{
    for (const std::string *line :
         {&too_short, &bad_header, &bad_footer, &mode_on_line, &mode_off_line}) {
        if (output == *line)
            return true;
    }
    return false;
}

// The first rule that the window broke, or null.
const char *broken_rule(const std::string &output, const StripState &after,
                        const Expected &expected)
{
    if (!output.empty() && !is_known_line(output))
        return "output is not exactly one known line";
    if (output != *expected.line)
        return "wrong line";
    if (after.flags[1] || after.flags[3])
        return "area 1 or 3 shown";
    if (after.frame && *after.frame != 7)
        return "outlined area other than 7";
    if (!(after == expected.state))
        return "wrong strip state";
    return nullptr;
}

void check_report(const QByteArray &report)
{
    const StripState before = snapshot();
    const Expected expected = expected_after(report, before);

    window->handle_hid_data(report);

    const std::string output = take_output();
    const StripState after = snapshot();
    if (const char *rule = broken_rule(output, after, expected))
        fail(rule, report, before, output, after, *expected.line, expected.state);
}

void redirect_standard_output()
{
    int fds[2];
    if (pipe(fds) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        std::perror("fuzz_hid_reports: pipe");
        std::abort();
    }
    std::fflush(stdout);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    output_fd = fds[0];
}

// Joins the reader before the hidapi stand-in's state goes with the other
// statics at exit.
void close_window()
{
    delete window;
    window = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc; // Qt gets an argument list of its own, below
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The window driver answers Qt's own file dialog.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);

    // libFuzzer reads its options from argv after this: Qt must not take any.
    static int qt_argc = 1;
    static char *qt_argv[] = {(*argv)[0], nullptr};
    new Application(qt_argc, qt_argv); // lives for the whole process

    // The stand-in's state is made before the window, so that the exit
    // handler below, registered after it, runs before that state goes.
    hidapi_standin::reset();
    window = open_window(QString()).release();
    strip = window->findChild<DrawAreaWidget *>();
    if (!strip) {
        std::fprintf(stderr, "fuzz_hid_reports: the window has no area strip\n");
        std::abort();
    }
    std::atexit(close_window);
    redirect_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t at = 0;
    while (at + 1 < size) {
        const std::size_t length = 1 + data[at] % 64;
        ++at;
        const std::size_t taken = std::min(length, size - at);
        check_report(
            QByteArray(reinterpret_cast<const char *>(data + at), static_cast<int>(taken)));
        at += taken;
    }
    return 0;
}
