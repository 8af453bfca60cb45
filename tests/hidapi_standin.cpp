/*
 * Answers hidapi's C calls from a scripted device held in memory, so a reader can run with no
 * hardware. Test code fills one shared State through the hidapi_standin functions; the hid_*
 * functions then take their results from it and log themselves there. A single mutex orders both
 * sides, and each recorded read wakes wait_for_reads(), which lets a test follow a reader on
 * another thread.
 */
#include "hidapi_standin.h"

#include <hidapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// Opaque to hidapi's users; the stand-in's one device is an object of it.
struct hid_device_
{
    int unused;
};

namespace hidapi_standin {

namespace {

using Text = std::optional<std::wstring>; // nullopt: hid_error returns nullptr

const wchar_t success[] = L"Success";

// When fails is set, report is ignored and error becomes the device's read error; otherwise error
// is unused.
struct ScriptedRead
{
    QByteArray report;
    bool fails = false;
    Text error;
};

// The mutex guards every other member. The member functions do not lock, so their caller must
// already hold it, and since it is not recursive, such a caller must not call a function that
// locks.
struct State
{
    std::mutex mutex;
    std::condition_variable read_recorded;

    // Only its address matters: it is the handle every successful hid_open returns, so a reopened
    // device has the same handle as before.
    hid_device device{};
    bool device_open = false;
    bool open_fails = false;
    Text open_error;
    Text read_error = std::wstring(success);
    std::deque<ScriptedRead> script;
    QList<Call> calls;
    int reads = 0;

    void clear()
    {
        device_open = false;
        open_fails = false;
        open_error.reset();
        read_error = std::wstring(success);
        script.clear();
        calls.clear();
        reads = 0;
    }

    // The time is taken under the lock, so times never decrease along the list.
    void record(const QString &text) { calls.append(Call{text, Clock::now()}); }

    // Compares addresses and never dereferences dev, so a foreign pointer can be named too.
    QString name_of(const hid_device *dev) const
    {
        if (!dev)
            return QStringLiteral("null");
        if (dev != &device)
            return QStringLiteral("unknown");
        return device_open ? QStringLiteral("dev") : QStringLiteral("closed");
    }
};

State &state()
{
    static State instance;
    return instance;
}

Text copy_of(const wchar_t *text)
{
    return text ? Text(std::wstring(text)) : Text();
}

// Points into the given Text's own buffer. Pass a member of State, not a local copy: hidapi's
// caller reads the result after the lock is released.
const wchar_t *pointer_to(const Text &text)
{
    return text ? text->c_str() : nullptr;
}

// Pads to four lowercase digits: 0xA becomes 0x000a.
QString hex4(unsigned short value)
{
    return QStringLiteral("0x%1").arg(value, 4, 16, QLatin1Char('0'));
}

} // namespace

void reset()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clear();
}

void fail_open(const wchar_t *text)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open_fails = true;
    s.open_error = copy_of(text);
}

void push_report(const QByteArray &report)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script.push_back(ScriptedRead{report, false, Text()});
}

void push_read_failure(const wchar_t *text)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script.push_back(ScriptedRead{QByteArray(), true, copy_of(text)});
}

QList<Call> calls()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

// Locks through calls(), so the loop runs over a snapshot.
QStringList call_texts()
{
    QStringList texts;
    for (const Call &call : calls())
        texts << call.text;
    return texts;
}

int read_count()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.reads;
}

// The count runs from the last reset(), not from this call: after 3 reads, waiting for 3 returns
// at once, and two more need read_count() + 2.
bool wait_for_reads(int count, int timeout_ms)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Waiting releases the mutex, without which hid_read could not record anything.
    return s.read_recorded.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return s.reads >= count; });
}

} // namespace hidapi_standin

using hidapi_standin::state;
using hidapi_standin::State;

HID_API_EXPORT hid_device *HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t *serial_number)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const QString serial =
        serial_number ? QLatin1Char('"') + QString::fromWCharArray(serial_number) + QLatin1Char('"')
                      : QStringLiteral("null");
    s.record(QStringLiteral("hid_open(%1, %2, %3)")
                 .arg(hidapi_standin::hex4(vendor_id), hidapi_standin::hex4(product_id), serial));
    if (s.open_fails)
        return nullptr;
    s.device_open = true;
    return &s.device;
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device *dev, int nonblock)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record(QStringLiteral("hid_set_nonblocking(%1, %2)").arg(s.name_of(dev)).arg(nonblock));
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int result = 0;
    // A read on a wrong or closed handle leaves the script and the error text untouched, but is
    // still recorded and counted.
    if (dev != &s.device || !s.device_open) {
        result = -1; // a real hidapi would crash; failing is easier to spot
    } else if (!s.script.empty()) {
        const hidapi_standin::ScriptedRead next = s.script.front();
        s.script.pop_front();
        if (next.fails) {
            s.read_error = next.error;
            result = -1;
        } else {
            // The entry has already left the queue, so a 100-byte report read with length 64 gives
            // 64 bytes and the other 36 are dropped.
            const size_t count = std::min(length, static_cast<size_t>(next.report.size()));
            if (count > 0)
                std::memcpy(data, next.report.constData(), count);
            result = static_cast<int>(count);
        }
    }
    s.record(QStringLiteral("hid_read(%1, %2) = %3").arg(s.name_of(dev)).arg(length).arg(result));
    ++s.reads;
    s.read_recorded.notify_all();
    return result;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device *dev)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded before the flag is cleared, so a first close shows "dev" and a repeated one
    // "closed".
    s.record(QStringLiteral("hid_close(%1)").arg(s.name_of(dev)));
    if (dev == &s.device)
        s.device_open = false;
}

HID_API_EXPORT const wchar_t *HID_API_CALL hid_error(hid_device *dev)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record(QStringLiteral("hid_error(%1)").arg(s.name_of(dev)));
    if (!dev)
        return s.open_fails ? hidapi_standin::pointer_to(s.open_error) : hidapi_standin::success;
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
    return hidapi_standin::success; // reads no longer set it
#else
    return hidapi_standin::pointer_to(s.read_error);
#endif
}

#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
HID_API_EXPORT const wchar_t *HID_API_CALL hid_read_error(hid_device *dev)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record(QStringLiteral("hid_read_error(%1)").arg(s.name_of(dev)));
    return hidapi_standin::pointer_to(s.read_error);
}
#endif
