#include "hid_reader_thread.h"

#include "platform.h"

#include <hidapi.h>

#include <cwchar>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

constexpr char error_prefix[] = "[HIDReaderThread] ❌ エラー: ";
constexpr char unknown_error[] = "不明なエラー";

// hidapi's text for a failure. It says "Success" where it has kept no reason,
// which must not stand for one.
std::string error_text(const wchar_t *text)
{
    if (!text || std::wcscmp(text, L"Success") == 0)
        return unknown_error;
    return QString::fromWCharArray(text).toStdString();
}

// Why the last hid_read failed. From hidapi 0.15 on, reads keep their reason
// apart, and hid_error(dev) no longer tells it.
const wchar_t *read_error(hid_device *dev)
{
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
    return hid_read_error(dev);
#else
    return hid_error(dev);
#endif
}

} // namespace

HIDReaderThread::HIDReaderThread(unsigned short vid, unsigned short pid, QObject *parent)
    : QThread(parent),
      vid(vid),
      pid(pid),
      _running(true)
{}

void HIDReaderThread::stop()
{
    _running = false;
}

void HIDReaderThread::run()
{
    try {
        hid_device *dev = hid_open(vid, pid, nullptr);
        if (!dev)
            throw std::runtime_error(error_text(hid_error(nullptr)));
        hid_set_nonblocking(dev, 1);

        unsigned char buf[64];
        while (_running) {
            const int count = hid_read(dev, buf, sizeof buf);
            if (count < 0) {
                // The handle of a failed device is left open on purpose: the
                // reader ends here and is never started again, and the handle
                // is released with the process.
                throw std::runtime_error(error_text(read_error(dev)));
            }
            if (count > 0)
                emit received(QByteArray(reinterpret_cast<const char *>(buf), count));
            QThread::msleep(10);
        }
        hid_close(dev);
    } catch (const std::exception &e) {
        platform::write_line(std::string(error_prefix) + e.what());
    } catch (...) {
        platform::write_line(std::string(error_prefix) + unknown_error);
    }
}
