#pragma once

#include <QByteArray>
#include <QThread>

#include <atomic>
#include <cstdint>

// Polls the USB HID device on a thread of its own and hands every non-empty
// read, unchanged, to its receivers through `received`. Ends when stopped or
// at the first error, which it reports in one line on standard output.
// hidapi must be initialised by the caller before start().
class HIDReaderThread : public QThread
{
    Q_OBJECT

public:
    explicit HIDReaderThread(unsigned short vid = 0x2E8A, unsigned short pid = 0x000A,
                             QObject *parent = nullptr);

    // Asks the poll loop to end after the pass under way; returns at once.
    void stop();

signals:
    void received(const QByteArray &data);

protected:
    void run() override;

private:
    std::uint16_t vid;
    std::uint16_t pid;
    std::atomic<bool> _running;
};
