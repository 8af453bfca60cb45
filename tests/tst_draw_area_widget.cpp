/*
 * Checks the area strip in two ways: by the state its getters report and by the pixels it paints.
 * The setter rows each run one operation on a shown widget and compare the whole state and the
 * number of paints with what the row expects. The painting rows build a state, grab the widget and
 * compare chosen pixel rows, written as runs of colour letters. The test environment is pinned
 * before the application object exists, because the pixel counts hold only without scaling.
 */
#include "draw_area_widget.h"
#include "strip_state.h"
#include "test_environment.h"

#include <QImage>
#include <QtTest>

#include <functional>

namespace {

// Counts the paints that actually happen, to tell a repaint request from none.
class CountingStrip : public DrawAreaWidget
{
public:
    // Public so that setters() can zero it after the paints caused by showing and preparing the
    // widget.
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        ++paints;
        DrawAreaWidget::paintEvent(event);
    }
};

using StripOp = std::function<void(DrawAreaWidget &)>;

// Lets every pending paint run, so that a later count sees only new requests.
void settle()
{
    // The first call delivers requests already posted, processEvents() lets window system events
    // in, and the last call delivers what their handlers posted in turn. A request left pending
    // here would be counted against the operation under test.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

char colour_letter(QRgb pixel)
{
    // The mask drops the alpha byte, so an opaque yellow pixel 0xffffff00 compares as 0xffff00.
    switch (pixel & 0xffffff) {
    case 0x000000: return 'k';
    case 0xffff00: return 'Y';
    case 0xffffff: return 'W';
    case 0x0000ff: return 'B';
    case 0x00ffff: return 'C';
    case 0x00ff00: return 'G';
    // A blended or unexpected colour forms a run of its own, so the comparison fails instead of
    // counting it with a neighbour.
    default: return '?';
    }
}

// A pixel row as runs of colour letters, e.g. "3k 200Y 3k".
QString runs_of_row(const QImage &image, int y)
{
    QStringList runs;
    int x = 0;
    // Each turn takes at least one pixel, because the inner loop starts at x itself and matches
    // its own letter. Five pixels k k Y Y k give "2k 2Y 1k"; the run lengths of a row add up to
    // the image width.
    while (x < image.width()) {
        const char letter = colour_letter(image.pixel(x, y));
        int end = x;
        while (end < image.width() && colour_letter(image.pixel(end, y)) == letter)
            ++end;
        runs << QStringLiteral("%1%2").arg(end - x).arg(QLatin1Char(letter));
        x = end;
    }
    return runs.join(u' ');
}

} // namespace

// Lets the test table store the operations in a QVariant; the macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(StripOp)

class TestDrawAreaWidget : public QObject
{
    Q_OBJECT

public:
    // QTEST_MAIN finds this function by its name. Doing the same in initTestCase() would be too
    // late, since the platform plugin is loaded along with the application object.
    static void initMain() { pin_test_environment(); }

private slots:
    void construction();
    // Qt Test runs setters() once for each row added here, pairing the two by the _data suffix;
    // painting() works the same way.
    void setters_data();
    void setters();
    void painting_data();
    void painting();
    void same_state_paints_same_picture();
};

void TestDrawAreaWidget::construction()
{
    DrawAreaWidget strip;
    QCOMPARE(strip.get_video_width(), 800);
    QCOMPARE(flags_of(strip), QStringLiteral("00000000"));
    QCOMPARE(strip.get_frame_index(), std::nullopt);
    QCOMPARE(strip.get_index0_frame(), false);
    QCOMPARE(strip.minimumHeight(), 40);
    // Areas 0 to 3 form the upper half of the strip and 4 to 7 the lower half, each from left to
    // right.
    const Qt::GlobalColor expected[] = {Qt::yellow, Qt::white, Qt::yellow, Qt::white,
                                        Qt::blue,   Qt::cyan,  Qt::blue,   Qt::green};
    for (int i = 0; i < DrawAreaWidget::area_count; ++i)
        QCOMPARE(strip.get_fill_color(i), expected[i]);
    // Nothing else is set on the widget.
    QCOMPARE(strip.sizePolicy(), QWidget().sizePolicy());
    // A fresh QWidget is the reference, so the check follows the defaults of the Qt in use.
    QCOMPARE(strip.maximumSize(), QWidget().maximumSize());
    QCOMPARE(strip.sizeHint(), QWidget().sizeHint());
}

// Each row gives the complete state after the operation, so a setter that disturbs an unrelated
// value fails too. The repaint column fixes a difference between setters: an unchanged width and a
// single index out of range ask for no paint, while the list, the frame and a visibility flag
// already held do, even if nothing changes.
void TestDrawAreaWidget::setters_data()
{
    // clang-format off
    QTest::addColumn<StripOp>("before");   // not counted
    QTest::addColumn<StripOp>("op");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QVariant>("frame");
    QTest::addColumn<bool>("index0");
    QTest::addColumn<bool>("repaint");

    const StripOp nothing = [](DrawAreaWidget &) {};
    const QVariant none;

    QTest::newRow("width unchanged 800")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_video_width(800); })
        << 800 << "00000000" << none << false << false;
    QTest::newRow("width 0")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_video_width(0); })
        << 0 << "00000000" << none << false << true;
    QTest::newRow("width negative")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_video_width(-17); })
        << -17 << "00000000" << none << false << true;
    // The preparation moves the width from 800 to 600, so the counted call repeats a value that is
    // not the default.
    QTest::newRow("same new width twice")
        << StripOp([](DrawAreaWidget &s) { s.set_video_width(600); })
        << StripOp([](DrawAreaWidget &s) { s.set_video_width(600); })
        << 600 << "00000000" << none << false << false;

    QTest::newRow("visibility 8 ignored")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility(8, true); })
        << 800 << "00000000" << none << false << false;
    QTest::newRow("visibility -1 ignored")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility(-1, true); })
        << 800 << "00000000" << none << false << false;
    QTest::newRow("visibility first")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility(0, true); })
        << 800 << "10000000" << none << false << true;
    QTest::newRow("visibility last")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility(7, true); })
        << 800 << "00000001" << none << false << true;
    QTest::newRow("visibility value already held")
        << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility(4, true); })
        << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility(4, true); })
        << 800 << "00001000" << none << false << true;

    QTest::newRow("list empty")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility_list({}, true); })
        << 800 << "00000000" << none << false << true;
    QTest::newRow("list all out of range")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility_list({8, -1}, true); })
        << 800 << "00000000" << none << false << true;
    // Index 9 is skipped without dropping the rest of the list, so digits 2 and 5 are set.
    QTest::newRow("list mixed")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility_list({2, 9, 5}, true); })
        << 800 << "00100100" << none << false << true;
    // Hiding assigns the flag and does not toggle it: area 3 named twice stays hidden, and area 6
    // stays shown.
    QTest::newRow("list repeated hide")
        << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility_list({3, 6}, true); })
        << StripOp([](DrawAreaWidget &s) { s.set_rectangle_visibility_list({3, 3}, false); })
        << 800 << "00000010" << none << false << true;

    QTest::newRow("frame 7")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_frame_index(7); })
        << 800 << "00000000" << QVariant(7) << false << true;
    QTest::newRow("frame cleared")
        << StripOp([](DrawAreaWidget &s) { s.set_frame_index(7); })
        << StripOp([](DrawAreaWidget &s) { s.set_frame_index(std::nullopt); })
        << 800 << "00000000" << none << false << true;
    // The setter keeps an index outside 0 to 7 as given; the rows for frames 8 and -1 in
    // painting_data() show that no outline comes of it.
    QTest::newRow("frame 9 stored")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_frame_index(9); })
        << 800 << "00000000" << QVariant(9) << false << true;
    QTest::newRow("frame -1 stored")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_frame_index(-1); })
        << 800 << "00000000" << QVariant(-1) << false << true;
    QTest::newRow("frame same value twice")
        << StripOp([](DrawAreaWidget &s) { s.set_frame_index(7); })
        << StripOp([](DrawAreaWidget &s) { s.set_frame_index(7); })
        << 800 << "00000000" << QVariant(7) << false << true;

    QTest::newRow("index0 frame")
        << nothing << StripOp([](DrawAreaWidget &s) { s.set_index0_frame(true); })
        << 800 << "00000000" << none << true << true;
    // clang-format on
}

void TestDrawAreaWidget::setters()
{
    QFETCH(StripOp, before);
    QFETCH(StripOp, op);
    QFETCH(int, width);
    QFETCH(QString, flags);
    QFETCH(QVariant, frame);
    QFETCH(bool, index0);
    QFETCH(bool, repaint);

    CountingStrip strip;
    strip.resize(820, 40);
    strip.show();
    // A widget that is not yet exposed may get no paint, so the count would mean nothing before
    // this.
    QVERIFY(QTest::qWaitForWindowExposed(&strip));
    before(strip);
    settle();
    // Has to follow settle(), or the paints of show() and of the preparation would be included.
    strip.paints = 0;

    op(strip);
    settle();

    QCOMPARE(strip.get_video_width(), width);
    QCOMPARE(flags_of(strip), flags);
    QCOMPARE(frame_of(strip), frame);
    QCOMPARE(strip.get_index0_frame(), index0);
    // Qt merges requests, so a setter that asks for a repaint gives exactly one.
    QCOMPARE(strip.paints, repaint ? 1 : 0);
}

// The expected runs follow from two roundings. An area is floor(video_width / 4) wide, and the
// left margin is floor((widget_width - 4 * area width) / 2). For 805 and 800 that gives 200 and
// floor(5 / 2) = 2, leaving 3 black columns on the right.
void TestDrawAreaWidget::painting_data()
{
    // clang-format off
    QTest::addColumn<int>("widget_width");
    QTest::addColumn<int>("video_width");
    QTest::addColumn<QString>("visible");      // one digit per area, 0 to 7
    QTest::addColumn<QVariant>("frame");
    QTest::addColumn<QStringList>("rows");     // "y: runs of colour"

    // The 2-pixel outline of a rectangle at x, y covers columns x - 1, x and
    // x + w - 1, x + w, and rows y - 1, y and y + 19, y + 20. Qt's raster
    // engine leaves the two outer corner pixels of column x - 1 (rows y - 1
    // and y + 20) uncovered, so an outer row starts at column x.

    const QVariant none;
    const QString all = QStringLiteral("11111111");

    QTest::newRow("nothing visible is black")
        << 100 << 80 << "00000000" << none
        << QStringList{"0: 100k", "19: 100k", "20: 100k", "39: 100k"};
    QTest::newRow("centred with odd leftover on the right")
        << 806 << 803 << all << none
        << QStringList{"0: 3k 200Y 200W 200Y 200W 3k", "19: 3k 200Y 200W 200Y 200W 3k",
                       "20: 3k 200B 200C 200B 200G 3k", "39: 3k 200B 200C 200B 200G 3k"};
    // The margin is floor(-9 / 2) = -5, so area 0 loses 5 columns on the left and area 3 loses 4
    // on the right. Rounding towards zero would give 196Y and 195W instead.
    QTest::newRow("block wider than widget by 9")
        << 791 << 800 << all << none
        << QStringList{"0: 195Y 200W 200Y 196W", "39: 195B 200C 200B 196G"};
    QTest::newRow("block wider than widget by 10")
        << 790 << 800 << all << none
        << QStringList{"0: 195Y 200W 200Y 195W"};
    QTest::newRow("width not divisible by 4")
        << 803 << 803 << all << none
        << QStringList{"10: 1k 200Y 200W 200Y 200W 2k"};
    QTest::newRow("leftover of 5")
        << 805 << 800 << all << none
        << QStringList{"10: 2k 200Y 200W 200Y 200W 3k"};
    QTest::newRow("only some areas")
        << 100 << 80 << "10000110" << none
        << QStringList{"5: 10k 20Y 70k", "25: 30k 20C 20B 30k"};
    QTest::newRow("width 0 draws nothing")
        << 100 << 0 << all << none
        << QStringList{"0: 100k", "39: 100k"};
    // 3 / 4 gives areas of width 0, so the fills cover no column.
    QTest::newRow("width 3 draws nothing")
        << 100 << 3 << all << none
        << QStringList{"0: 100k", "39: 100k"};
    // With width 0 and margin 50, the left and right edges of the outline fall on the same
    // columns, 49 and 50.
    QTest::newRow("width 3 outline is a 2-pixel line")
        << 101 << 3 << all << QVariant(7)
        << QStringList{"10: 101k", "30: 49k 2G 50k"};
    QTest::newRow("outline around hidden area")
        << 100 << 80 << "00000000" << QVariant(5)
        << QStringList{"18: 100k", "19: 30k 21C 49k", "20: 29k 22C 49k",
                       "30: 29k 2C 18k 2C 49k", "39: 29k 22C 49k"};
    QTest::newRow("outline around hidden area 7")
        << 100 << 80 << "00000000" << QVariant(7)
        << QStringList{"19: 70k 21G 9k", "30: 69k 2G 18k 2G 9k", "39: 69k 22G 9k"};
    // The outline reaches into its neighbours: it takes column 69 from area 6 and row 19 from area
    // 3.
    QTest::newRow("outline around visible area 7")
        << 100 << 80 << all << QVariant(7)
        << QStringList{"18: 10k 20Y 20W 20Y 20W 10k", "19: 10k 20Y 20W 20Y 21G 9k",
                       "30: 10k 20B 20C 19B 22G 9k", "39: 10k 20B 20C 19B 22G 9k"};
    // The brush of area 6's fill must not fill area 7's outline.
    QTest::newRow("outline around hidden area 7 after a shown one")
        << 100 << 80 << "00000010" << QVariant(7)
        << QStringList{"30: 50k 19B 2G 18k 2G 9k"};
    // Width -1: areas -1 pixel wide (floor of -1 / 4) from a margin of 52,
    // which Qt paints one column each, leftwards from column 51.
    QTest::newRow("width -1 with an outline")
        << 100 << -1 << all << QVariant(7)
        << QStringList{"0: 48k 1W 1Y 1W 1Y 48k", "19: 48k 2G 1W 1Y 48k",
                       "39: 47k 3G 1C 1B 48k"};
    // Areas are painted in index order, each outline along with its own area. Area 1's fill
    // therefore covers the outline at column 30 and area 4's fill covers it at row 20, while
    // column 9 remains. Drawing outlines last would change this row.
    QTest::newRow("outline of area 0 covered by area 1")
        << 100 << 80 << all << QVariant(0)
        << QStringList{"0: 9k 21Y 20W 20Y 20W 10k", "10: 9k 21Y 20W 20Y 20W 10k",
                       "20: 10k 20B 20C 20B 20G 10k"};
    QTest::newRow("frame 8 draws no outline")
        << 100 << 80 << all << QVariant(8)
        << QStringList{"19: 10k 20Y 20W 20Y 20W 10k", "39: 10k 20B 20C 20B 20G 10k"};
    QTest::newRow("frame -1 draws no outline")
        << 100 << 80 << all << QVariant(-1)
        << QStringList{"19: 10k 20Y 20W 20Y 20W 10k", "20: 10k 20B 20C 20B 20G 10k"};
    // clang-format on
}

void TestDrawAreaWidget::painting()
{
    QFETCH(int, widget_width);
    QFETCH(int, video_width);
    QFETCH(QString, visible);
    QFETCH(QVariant, frame);
    QFETCH(QStringList, rows);

    DrawAreaWidget strip;
    strip.setFixedSize(widget_width, 40);
    // visible.at(i) needs a digit for each of the eight areas.
    for (int i = 0; i < DrawAreaWidget::area_count; ++i)
        strip.set_rectangle_visibility(i, visible.at(i) == u'1');
    strip.set_video_width(video_width);
    // An invalid variant leaves the frame at its initial value, which is none.
    if (frame.isValid())
        strip.set_frame_index(frame.toInt());
    strip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&strip));

    const QImage image = strip.grab().toImage();
    // A scaled grab would differ in size, and the column numbers of the rows would no longer
    // apply.
    QCOMPARE(image.size(), QSize(widget_width, 40));
    for (const QString &row : rows) {
        // "19: 100k" splits into row 19 and the runs "100k", so an entry must contain the colon
        // and the space.
        const auto parts = row.split(QStringLiteral(": "));
        const int y = parts.at(0).toInt();
        QVERIFY2(runs_of_row(image, y) == parts.at(1),
                 qPrintable(QStringLiteral("row %1: got \"%2\", want \"%3\"")
                                .arg(y)
                                .arg(runs_of_row(image, y), parts.at(1))));
    }
}

void TestDrawAreaWidget::same_state_paints_same_picture()
{
    DrawAreaWidget strip;
    // Width 250 gives areas of 62 columns from a margin of 26, so area 4 spans columns 26 to 87
    // and the partial grab below, starting at 50, cuts through it.
    strip.setFixedSize(300, 40);
    strip.set_video_width(250);
    strip.set_rectangle_visibility_list({1, 4, 7}, true);
    strip.set_frame_index(7);
    strip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&strip));

    const QImage first = strip.grab().toImage();
    // A partial region must not change what is drawn inside it.
    const QImage part = strip.grab(QRect(50, 0, 100, 40)).toImage();
    strip.set_index0_frame(true); // has no visible effect
    QCOMPARE(strip.grab().toImage(), first);
    QCOMPARE(part, first.copy(50, 0, 100, 40));
}

// The moc include that follows supplies the meta-object code, needed because the Q_OBJECT class is
// declared in a source file.
QTEST_MAIN(TestDrawAreaWidget)
#include "tst_draw_area_widget.moc"
