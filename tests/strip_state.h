#pragma once

// The area strip's state in a form that tests compare and print well.

#include "draw_area_widget.h"

#include <QString>
#include <QVariant>

// The visibility flags as one digit an area, "00100000" for area 2 alone.
inline QString flags_of(const DrawAreaWidget &strip)
{
    QString flags;
    for (int i = 0; i < DrawAreaWidget::area_count; ++i)
        flags += strip.get_rectangle_visibility(i) ? u'1' : u'0';
    return flags;
}

// The outlined area, or an invalid QVariant when none is.
inline QVariant frame_of(const DrawAreaWidget &strip)
{
    const auto index = strip.get_frame_index();
    return index ? QVariant(*index) : QVariant();
}
