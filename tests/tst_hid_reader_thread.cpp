#include "hid_reader_thread.h"
#include "hidapi_standin.h"
#include "stdout_capture.h"

#include <QtTest>

#include <hidapi.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace {

// Sets up the stand-in before the reader starts.
using Script = std::function<void()>;
// Starts and stops the reader; false when one of its waits timed out.
using Drive = std::function<bool(HIDReaderThread &)>;

// Upper limit for each single wait; a passing test goes on as soon as the awaited event happens.
constexpr int timeout_ms = 5000;

const QString open_default_ids = QStringLiteral("hid_open(0x2e8a, 0x000a, null)");
const QString set_nonblocking = QStringLiteral("hid_set_nonblocking(dev, 1)");
// Not a recorded text: squeezed() puts it in place of reads that returned 0.
const QString idle_reads = QStringLiteral("idle reads"); // one or more reads that gave 0
const QString close_device = QStringLiteral("hid_close(dev)");
// The argument is null because a failed open leaves no device handle to ask.
const QString open_error = QStringLiteral("hid_error(null)");
// Where a failed read's text comes from (hidapi 0.15 keeps it apart).
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
const QString device_error = QStringLiteral("hid_read_error(dev)");
#else
const QString device_error = QStringLiteral("hid_error(dev)");
#endif

// The result is the number of bytes read, 0 for an idle read or -1 for a failure; 64 is the buffer
// size the reader passes.
QString read_of(int result)
{
    return QStringLiteral("hid_read(dev, 64) = %1").arg(result);
}

// The captured output is compared byte for byte, so the newline belongs to the expected line.
QByteArray error_line(const QByteArray &text)
{
    return QByteArray("[HIDReaderThread] ❌ エラー: ") + text + '\n';
}

// Starts the reader and stops it once it has made `reads` reads.
Drive poll(int reads)
{
    // The count is captured by value, since the drive runs after poll() has returned. The reader
    // is stopped even when the wait timed out, so that its thread can still end.
    return [reads](HIDReaderThread &reader) {
        reader.start();
        const bool read_enough = hidapi_standin::wait_for_reads(reads, timeout_ms);
        reader.stop();
        return read_enough;
    };
}

// Stops the reader `stops` times before it starts, then leaves it to end.
Drive stopped_before_start(int stops)
{
    // The stop request outlives the start: the rows in stop_data() expect such a run to open the
    // device, set it non-blocking and close it without a read.
    return [stops](HIDReaderThread &reader) {
        for (int i = 0; i < stops; ++i)
            reader.stop();
        reader.start();
        return true;
    };
}

// Starts the reader and leaves it to end by itself.
bool start_only(HIDReaderThread &reader)
{
    // Suits scripts that end in a failure. With any other script nothing stops the reader until
    // the wait in run_reader() has timed out.
    reader.start();
    return true;
}

// The recorded calls, each run of idle reads shown as one entry: how many
// idle passes happen before a stop is seen depends on the scheduler.
QStringList squeezed(const QStringList &calls)
{
    QStringList entries;
    for (const QString &call : calls) {
        const QString entry = call == read_of(0) ? idle_reads : call;
        // An idle entry is added only if it is the first entry or follows a different one. Read
        // results 0, 0, 3, 0 become "idle reads", the read of 3 and "idle reads" again.
        if (entry != idle_reads || entries.isEmpty() || entries.last() != idle_reads)
            entries << entry;
    }
    return entries;
}

double shortest_gap_between_reads_ms()
{
    // With fewer than two reads this value comes back unchanged and would satisfy a lower bound.
    // delivers_reports() waits for at least two reads, so it does measure a gap.
    double shortest = 1e9;
    std::optional<hidapi_standin::Clock::time_point> previous;
    for (const hidapi_standin::Call &call : hidapi_standin::calls()) {
        if (!call.text.startsWith(QLatin1String("hid_read(")))
            continue;
        if (previous) {
            // Milliseconds in a double keep the fraction, so a gap of 8.9 is not rounded before
            // the comparison.
            const std::chrono::duration<double, std::milli> gap = call.time - *previous;
            shortest = std::min(shortest, gap.count());
        }
        previous = call.time;
    }
    return shortest;
}

struct Outcome
{
    bool driven = false; // the drive's waits succeeded
    bool ended = false;  // the thread ended in time
    QByteArray output;   // standard output from start to end
    QStringList calls;   // squeezed
    // In order of delivery; the payloads are compared whole, including zero bytes.
    QList<QByteArray> reports;
    // Stays true when no report arrives, so it means something only beside a check of the reports.
    bool delivered_in_receiver_thread = true;
};

// Runs the reader through `drive`, waits for its thread to end and stops the
// ended reader once more, which must change nothing. The reports reach a
// receiver living in this thread through a queued connection.
Outcome run_reader(HIDReaderThread &reader, const Drive &drive)
{
    Outcome outcome;
    // The lambda refers to locals of this function. The connection ends when receiver is destroyed
    // on return, so no later signal can reach them.
    QObject receiver;
    QObject::connect(&reader, &HIDReaderThread::received, &receiver,
                     [&outcome, &receiver](const QByteArray &data) {
                         outcome.reports << data;
                         if (QThread::currentThread() != receiver.thread())
                             outcome.delivered_in_receiver_thread = false;
                     });
    {
        // Capturing begins before the drive, because the thread may print its error line as soon
        // as it starts.
        StdoutCapture capture;
        outcome.driven = drive(reader);
        outcome.ended = reader.wait(timeout_ms);
        // A second stop and wait give a late thread the chance to end before the reader is
        // destroyed. The outcome keeps ended as false, so the test still fails.
        if (!outcome.ended) {
            reader.stop();
            reader.wait(timeout_ms);
        }
        // Runs while the capture is active and before the calls are collected, so a line printed
        // or a call made by this extra stop would show up in the results.
        reader.stop();
        capture.restore();
        outcome.output = capture.text();
    }
    outcome.calls = squeezed(hidapi_standin::call_texts());
    // Queued reports are delivered only when this thread handles its events; without this step
    // they could be missing from the outcome.
    QCoreApplication::sendPostedEvents();
    return outcome;
}

} // namespace

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Drive)

class TestHIDReaderThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void construction_opens_nothing();
    void delivers_reports_data();
    void delivers_reports();
    void opens_device_by_ids_data();
    void opens_device_by_ids();
    void ends_on_error_data();
    void ends_on_error();
    void stop_data();
    void stop();
};

void TestHIDReaderThread::init()
{
    // Qt Test calls init() before each row as well as before each plain test, so the exact call
    // lists start from an empty record.
    hidapi_standin::reset();
}

void TestHIDReaderThread::construction_opens_nothing()
{
    // The owner deletes the reader at the end of the test, which is why there is no delete here.
    QObject owner;
    auto *reader = new HIDReaderThread(0x1234, 0x5678, &owner);
    QCOMPARE(reader->parent(), &owner);
    QVERIFY(!reader->isRunning());
    QCOMPARE(hidapi_standin::call_texts(), QStringList());
}

void TestHIDReaderThread::delivers_reports_data()
{
    // clang-format off
    QTest::addColumn<QList<QByteArray>>("script");   // one read each; empty: an idle read
    QTest::addColumn<QList<QByteArray>>("reports");
    QTest::addColumn<QStringList>("calls");

    QByteArray all_64;
    // Gives 255, 251 and so on down to 3: 64 different bytes without a zero, filling the reader's
    // buffer exactly.
    for (int i = 0; i < 64; ++i)
        all_64 += char(255 - 4 * i);
    const QByteArray first("\x7e\x5a\x21", 3);
    // The length is passed because of the zero byte inside; built from the literal alone, the
    // array would end after two bytes.
    const QByteArray second("\x7e\x5a\x00\x07", 4);

    QTest::newRow("one byte")
        << QList<QByteArray>{"\x7e"} << QList<QByteArray>{"\x7e"}
        << QStringList{open_default_ids, set_nonblocking, read_of(1), idle_reads, close_device};
    QTest::newRow("64 bytes")
        << QList<QByteArray>{all_64} << QList<QByteArray>{all_64}
        << QStringList{open_default_ids, set_nonblocking, read_of(64), idle_reads, close_device};
    QTest::newRow("zero bytes inside")
        << QList<QByteArray>{QByteArray("\x7e\x00\x00\x21\x00\x0a", 6)}
        << QList<QByteArray>{QByteArray("\x7e\x00\x00\x21\x00\x0a", 6)}
        << QStringList{open_default_ids, set_nonblocking, read_of(6), idle_reads, close_device};
    QTest::newRow("zero bytes only")
        << QList<QByteArray>{QByteArray(3, '\0')} << QList<QByteArray>{QByteArray(3, '\0')}
        << QStringList{open_default_ids, set_nonblocking, read_of(3), idle_reads, close_device};
    // A read of 0 bytes must not emit the signal, so the list of expected reports has no entry for
    // it.
    QTest::newRow("empty read")
        << QList<QByteArray>{QByteArray()} << QList<QByteArray>{}
        << QStringList{open_default_ids, set_nonblocking, idle_reads, close_device};
    QTest::newRow("two waiting reports")
        << QList<QByteArray>{first, second} << QList<QByteArray>{first, second}
        << QStringList{open_default_ids, set_nonblocking, read_of(3), read_of(4), idle_reads,
                       close_device};
    QTest::newRow("idle pass between reports")
        << QList<QByteArray>{second, QByteArray(), first} << QList<QByteArray>{second, first}
        << QStringList{open_default_ids, set_nonblocking, read_of(4), idle_reads, read_of(3),
                       idle_reads, close_device};
    // clang-format on
}

void TestHIDReaderThread::delivers_reports()
{
    QFETCH(QList<QByteArray>, script);
    QFETCH(QList<QByteArray>, reports);
    QFETCH(QStringList, calls);

    for (const QByteArray &report : script)
        hidapi_standin::push_report(report);
    HIDReaderThread reader;
    // Waiting for one read more than the script holds makes sure that the last scripted entry was
    // taken and that an idle read followed. Two reports mean waiting for three reads.
    const Outcome outcome = run_reader(reader, poll(int(script.size()) + 1));

    QVERIFY(outcome.driven);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.reports, reports);
    QVERIFY(outcome.delivered_in_receiver_thread);
    QCOMPARE(outcome.calls, calls);
    QCOMPARE(outcome.output, QByteArray());
    // Every read, with or without data, is followed by the 10 ms sleep. A
    // loose lower bound only: the scheduler may always make it longer.
    const double gap = shortest_gap_between_reads_ms();
    QVERIFY2(gap >= 9.0, qPrintable(QStringLiteral("reads %1 ms apart").arg(gap)));
}

void TestHIDReaderThread::opens_device_by_ids_data()
{
    // clang-format off
    QTest::addColumn<bool>("default_ids");
    QTest::addColumn<ushort>("vid");
    QTest::addColumn<ushort>("pid");
    QTest::addColumn<QString>("open_call");

    // The two ids in this row are not used: default_ids selects the constructor without arguments.
    // Explicit zeros are a different case, covered by "lowest ids".
    QTest::newRow("default ids") << true << ushort(0) << ushort(0) << open_default_ids;
    QTest::newRow("other ids") << false << ushort(0x1234) << ushort(0xabcd)
                               << QStringLiteral("hid_open(0x1234, 0xabcd, null)");
    QTest::newRow("lowest ids") << false << ushort(0) << ushort(0)
                                << QStringLiteral("hid_open(0x0000, 0x0000, null)");
    QTest::newRow("highest ids") << false << ushort(0xffff) << ushort(0xffff)
                                 << QStringLiteral("hid_open(0xffff, 0xffff, null)");
    // clang-format on
}

void TestHIDReaderThread::opens_device_by_ids()
{
    QFETCH(bool, default_ids);
    QFETCH(ushort, vid);
    QFETCH(ushort, pid);
    QFETCH(QString, open_call);

    const auto reader = default_ids ? std::make_unique<HIDReaderThread>()
                                    : std::make_unique<HIDReaderThread>(vid, pid);
    const Outcome outcome = run_reader(*reader, poll(2));

    QVERIFY(outcome.driven);
    QVERIFY(outcome.ended);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(outcome.calls, (QStringList{open_call, set_nonblocking, idle_reads, close_device}));
    QCOMPARE(outcome.output, QByteArray());
}

void TestHIDReaderThread::ends_on_error_data()
{
    // clang-format off
    QTest::addColumn<Script>("script");
    QTest::addColumn<QList<QByteArray>>("reports");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("line");

    // After a failed open the reader only asks for the error text; it neither sets the mode nor
    // closes anything.
    const QStringList failed_open{open_default_ids, open_error};

    QTest::newRow("device absent")
        << Script([] { hidapi_standin::fail_open(L"No HID devices with requested VID/PID found in the system."); })
        << QList<QByteArray>{} << failed_open
        << error_line("No HID devices with requested VID/PID found in the system.");
    // Text beyond ASCII, with one character outside the basic plane, has to come out as UTF-8.
    QTest::newRow("open fails, text beyond ASCII")
        << Script([] { hidapi_standin::fail_open(L"デバイスがありません \U0001F50C"); })
        << QList<QByteArray>{} << failed_open << error_line("デバイスがありません \U0001F50C");
    QTest::newRow("open fails, empty text")
        << Script([] { hidapi_standin::fail_open(L""); })
        << QList<QByteArray>{} << failed_open << QByteArray("[HIDReaderThread] ❌ エラー: \n");
    QTest::newRow("open fails, no text")
        << Script([] { hidapi_standin::fail_open(nullptr); })
        << QList<QByteArray>{} << failed_open << error_line("不明なエラー");
    // "Success" tells nothing about a failure, so it is replaced by the same fallback text as a
    // missing message.
    QTest::newRow("open fails, text says Success")
        << Script([] { hidapi_standin::fail_open(L"Success"); })
        << QList<QByteArray>{} << failed_open << error_line("不明なエラー");
    // No hid_close after a failed read: the reader leaves that handle open.
    QTest::newRow("device unplugged")
        << Script([] {
               hidapi_standin::push_read_failure(
                   L"hid_read_timeout: unexpected poll error (device disconnected)");
           })
        << QList<QByteArray>{}
        << QStringList{open_default_ids, set_nonblocking, read_of(-1), device_error}
        << error_line("hid_read_timeout: unexpected poll error (device disconnected)");
    // The report taken before the failure is still delivered, and the idle read between them shows
    // that the failure comes from a later pass.
    QTest::newRow("read fails after reports")
        << Script([] {
               hidapi_standin::push_report("\x7e\x5a");
               hidapi_standin::push_report(QByteArray());
               hidapi_standin::push_read_failure(L"unplugged");
           })
        << QList<QByteArray>{"\x7e\x5a"}
        << QStringList{open_default_ids, set_nonblocking, read_of(2), idle_reads, read_of(-1),
                       device_error}
        << error_line("unplugged");
    QTest::newRow("read fails, no text")
        << Script([] { hidapi_standin::push_read_failure(nullptr); })
        << QList<QByteArray>{}
        << QStringList{open_default_ids, set_nonblocking, read_of(-1), device_error}
        << error_line("不明なエラー");
    QTest::newRow("read fails, text says Success")
        << Script([] { hidapi_standin::push_read_failure(L"Success"); })
        << QList<QByteArray>{}
        << QStringList{open_default_ids, set_nonblocking, read_of(-1), device_error}
        << error_line("不明なエラー");
    // clang-format on
}

void TestHIDReaderThread::ends_on_error()
{
    QFETCH(Script, script);
    QFETCH(QList<QByteArray>, reports);
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, line);

    script();
    HIDReaderThread reader;
    // start_only sends no stop, so a thread that ends in time ended because of the failure.
    const Outcome outcome = run_reader(reader, start_only);

    QVERIFY2(outcome.ended, "the reader did not end by itself");
    // Comparing the whole output also shows that the line is printed once and nothing else with
    // it.
    QCOMPARE(outcome.output, line);
    QCOMPARE(outcome.calls, calls);
    QCOMPARE(outcome.reports, reports);
}

void TestHIDReaderThread::stop_data()
{
    // clang-format off
    QTest::addColumn<Script>("script");
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("line");

    const Script nothing = [] {};
    const QStringList opened_and_closed{open_default_ids, set_nonblocking, close_device};
    const QStringList polled{open_default_ids, set_nonblocking, idle_reads, close_device};

    QTest::newRow("stop before start")
        << nothing << stopped_before_start(1) << opened_and_closed << QByteArray();
    QTest::newRow("two stops before start")
        << nothing << stopped_before_start(2) << opened_and_closed << QByteArray();
    // An early stop does not skip the open, so a failure there is still reported.
    QTest::newRow("stop before start, device absent")
        << Script([] { hidapi_standin::fail_open(L"gone"); }) << stopped_before_start(1)
        << QStringList{open_default_ids, open_error} << error_line("gone");
    QTest::newRow("stop while polling") << nothing << poll(3) << polled << QByteArray();
    QTest::newRow("two stops while polling")
        << nothing << Drive([](HIDReaderThread &reader) {
               reader.start();
               const bool read_enough = hidapi_standin::wait_for_reads(3, timeout_ms);
               reader.stop();
               reader.stop();
               return read_enough;
           })
        << polled << QByteArray();
    QTest::newRow("started again after a stop")
        << nothing << Drive([](HIDReaderThread &reader) {
               // The second start must wait for the first run to end, because QThread::start()
               // does nothing while the thread is running.
               const bool stopped = poll(2)(reader) && reader.wait(timeout_ms);
               reader.start();
               return stopped;
           })
        << (polled + opened_and_closed) << QByteArray();
    // clang-format on
}

void TestHIDReaderThread::stop()
{
    QFETCH(Script, script);
    QFETCH(Drive, drive);
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, line);

    script();
    HIDReaderThread reader;
    const Outcome outcome = run_reader(reader, drive);

    QVERIFY(outcome.driven);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.calls, calls);
    QCOMPARE(outcome.output, line);
    // No script in stop_data() pushes a report, so an entry here would be one the reader made up.
    QCOMPARE(outcome.reports, QList<QByteArray>{});
}

int main(int argc, char *argv[])
{
    // The application object comes first because the queued reports are delivered through its
    // event handling.
    QCoreApplication app(argc, argv);
    TestHIDReaderThread test;
    // With the usual QTEST_MAIN the log would share standard output with the captured lines and
    // could end up in the compared bytes.
    return run_tests_outside_capture(&test, argc, argv);
}
#include "tst_hid_reader_thread.moc"
