#pragma once

#include <string_view>

// What the program needs of the desktop it runs on, kept in one place so the
// rest of the code stays the same on Windows and Linux.
namespace platform {

// Binds standard output and standard error to the null device when the
// process was started without them (a windowed program started from the
// desktop on Windows; a closed descriptor on Linux), so that writing to them
// succeeds and goes nowhere. Streams the parent gave are left alone.
// Call first thing in main, before anything else opens a file.
void bind_missing_standard_streams();

// Keeps the process alive when the reader of its standard output or error has
// gone (`video_hid | head -n 1`): on POSIX it ignores SIGPIPE, so that such a
// write fails with EPIPE and its text is dropped like that of any failed
// write. Windows raises no such signal. Call first thing in main.
void ignore_closed_pipes();

// The Qt resource that holds the application's window icon, or null where
// the executable carries the icon itself (Windows: Qt takes IDI_ICON1 from
// the executable's resources).
const char *application_icon_resource();

// Writes one line of UTF-8 text and its line end to standard output as a
// single write, then flushes, so lines from different threads never mix and a
// pipe sees each line when it happens.
void write_line(std::string_view utf8_text);

} // namespace platform
