#pragma once

// A stand-in for hidapi, linked into test programs in place of the real
// library. It defines hid_open, hid_set_nonblocking, hid_read, hid_close and
// hid_error, and with hidapi 0.15's header also hid_read_error; it plays a
// script of reads and records every call in order.
//
// At program start and after reset() there is one idle device: hid_open
// succeeds, every hid_read returns 0, hid_error says "Success", and nothing
// is recorded. Scripted reads are played one per hid_read call, in the order
// they were pushed; when none is left, reads return 0 again. As in hidapi,
// the text of a failed read is hid_error(dev)'s before 0.15 and
// hid_read_error(dev)'s from 0.15 on.
//
// push_report(), calls(), call_texts(), read_count() and wait_for_reads() may
// be used while a reader thread calls hidapi. reset(), fail_open() and
// push_read_failure() change the texts that hid_error and hid_read_error hand
// out: call them only while no thread uses hidapi.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

namespace hidapi_standin {

using Clock = std::chrono::steady_clock;

struct Call
{
    // The call with the arguments that matter, for example
    // "hid_open(0x2e8a, 0x000a, null)", "hid_set_nonblocking(dev, 1)",
    // "hid_read(dev, 64) = 5", "hid_close(dev)", "hid_error(null)".
    // A handle shows as "dev" while open, "closed" after hid_close, "null"
    // when null and "unknown" when it never came from hid_open.
    QString text;
    Clock::time_point time;
};

void reset();

// Every later hid_open fails; hid_error(NULL) then returns a copy of `text`,
// which may be empty or nullptr.
void fail_open(const wchar_t *text);

// Queues a read that returns `report` whole (truncated to the read's length,
// as a device layer would); an empty report is an idle read returning 0.
void push_report(const QByteArray &report);

// Queues a read that fails with -1; the read's error text (see above) is then
// a copy of `text`, which may be empty or nullptr.
void push_read_failure(const wchar_t *text);

QList<Call> calls();
QStringList call_texts();
int read_count();

// Waits until at least `count` hid_read calls have been recorded; false when
// `timeout_ms` passed first.
bool wait_for_reads(int count, int timeout_ms);

} // namespace hidapi_standin
