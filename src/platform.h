#pragma once

#include <string_view>

class QApplication;

// What the program needs of the desktop it runs on, kept in one place so the
// rest of the code stays the same on Windows and Linux.
namespace platform {

// Binds standard output and standard error to the null device when the
// process was started without them (a windowed program started from the
// desktop on Windows; a closed descriptor on Linux), so that writing to them
// succeeds and goes nowhere. Streams the parent gave are left alone.
// Call first thing in main, before anything else opens a file.
void bind_missing_standard_streams();

// Sets the application's window icon. On Windows the executable carries the
// icon as a resource, which Qt already uses; elsewhere it comes from the
// embedded Qt resource.
void set_application_icon(QApplication &app);

// Writes one line of UTF-8 text and its line end to standard output as a
// single write, then flushes, so lines from different threads never mix and a
// pipe sees each line when it happens.
void write_line(std::string_view utf8_text);

} // namespace platform
