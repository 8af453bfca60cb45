#include "draw_area_widget.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    DrawAreaWidget strip;
    strip.setFixedHeight(40);
    strip.resize(800, 40);
    strip.set_rectangle_visibility_list({0, 1, 2, 3, 4, 5, 6, 7}, true);
    strip.show();
    return app.exec();
}
