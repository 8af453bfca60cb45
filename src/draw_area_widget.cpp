/*
 * Paints a strip of coloured rectangles on black, four to a row. The setters store state and call
 * update(), which only schedules a repaint, so several changes made in one pass of the event loop
 * can share one paintEvent. That handler works out the geometry afresh from the stored width,
 * flags and outline index, so no derived value has to be kept in step.
 */
#include "draw_area_widget.h"

#include <QColor>
#include <QPainter>
#include <QPen>

namespace {

constexpr int rows = 2;
constexpr int columns = 4;
constexpr int rect_height = 20;
constexpr int outline_width = 2;

bool is_area_index(int index)
{
    return 0 <= index && index < DrawAreaWidget::area_count;
}

// Integer division rounded toward minus infinity, for a positive divisor.
// Plain '/' truncates toward zero, which shifts negative margins by a pixel.
long long floor_div(long long dividend, long long divisor)
{
    long long quotient = dividend / divisor;
    // For -5 / 2 the quotient is -2 with remainder -1, so the decrement gives -3; -4 / 2 leaves no
    // remainder and stays -2.
    if (dividend % divisor != 0 && dividend < 0)
        --quotient;
    return quotient;
}

} // namespace

DrawAreaWidget::DrawAreaWidget(QWidget *parent)
    : QWidget(parent)
{
    video_width = 800;
    setMinimumHeight(40);
    fill_colors = {Qt::yellow, Qt::white, Qt::yellow, Qt::white,
                   Qt::blue,   Qt::cyan,  Qt::blue,   Qt::green};
    visible_flags.fill(false);
    index0_frame = false;
    frame_index = std::nullopt;
}

void DrawAreaWidget::set_video_width(int width)
{
    if (width == video_width)
        return;
    video_width = width;
    update();
}

void DrawAreaWidget::set_rectangle_visibility(int index, bool visible)
{
    // The array access below is unchecked, so an index out of range must be dropped here.
    if (!is_area_index(index))
        return;
    visible_flags[static_cast<std::size_t>(index)] = visible;
    update();
}

void DrawAreaWidget::set_frame_index(std::optional<int> index)
{
    // Stored unchecked: paintEvent only compares it with indices 0 to 7, so any other value, like
    // nullopt, outlines nothing.
    frame_index = index;
    update();
}

void DrawAreaWidget::set_rectangle_visibility_list(const QList<int> &indices, bool visible)
{
    for (int index : indices) {
        if (is_area_index(index))
            visible_flags[static_cast<std::size_t>(index)] = visible;
    }
    update();
}

void DrawAreaWidget::set_index0_frame(bool enable)
{
    index0_frame = enable;
    update();
}

void DrawAreaWidget::paintEvent(QPaintEvent * /*event*/)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor("black"));

    // 64-bit intermediates: the width is stored unchecked, and extreme values
    // must not overflow the margin arithmetic.
    const long long rect_width = floor_div(video_width, columns);
    // A video_width of 803 gives columns of 200 and a block of 800; in a widget 795 wide the
    // margin is then -3.
    const long long x_margin = floor_div(width() - rect_width * columns, 2);

    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < columns; ++col) {
            const int idx = row * columns + col;
            const int x = static_cast<int>(x_margin + col * rect_width);
            const int y = row * rect_height;
            const int w = static_cast<int>(rect_width);

            if (visible_flags[static_cast<std::size_t>(idx)]) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(fill_colors[static_cast<std::size_t>(idx)]);
                painter.drawRect(x, y, w, rect_height);
            }
            // Independent of the visibility flag: a hidden area can still be outlined, in its own
            // fill colour.
            if (frame_index == idx) {
                const QColor color = fill_colors[static_cast<std::size_t>(idx)];
                QPen pen(color);
                pen.setWidth(outline_width);
                painter.setPen(pen);
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(x, y, w, rect_height);
            }
        }
    }
}
