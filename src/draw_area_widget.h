#pragma once

#include <QList>
#include <QWidget>

#include <array>
#include <optional>

// The strip of eight coloured areas, two rows of four, painted under the video.
// Area index i sits in row i / 4 and column i % 4. The block of four columns is
// video_width wide (less its remainder modulo 4) and centred in the widget.
class DrawAreaWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int area_count = 8;

    explicit DrawAreaWidget(QWidget *parent = nullptr);

    void set_video_width(int width);
    void set_rectangle_visibility(int index, bool visible);
    void set_frame_index(std::optional<int> index);
    void set_rectangle_visibility_list(const QList<int> &indices, bool visible);
    void set_index0_frame(bool enable);

    // Read-only views of the state, for tests.
    int get_video_width() const { return video_width; }
    Qt::GlobalColor get_fill_color(int index) const { return fill_colors.at(index); }
    bool get_rectangle_visibility(int index) const { return visible_flags.at(index); }
    bool get_index0_frame() const { return index0_frame; }
    std::optional<int> get_frame_index() const { return frame_index; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int video_width;
    std::array<Qt::GlobalColor, area_count> fill_colors;
    std::array<bool, area_count> visible_flags;
    bool index0_frame;              // kept, but painting ignores it
    std::optional<int> frame_index; // the one outlined area, if any
};
