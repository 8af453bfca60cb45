#include "main_app.h"
#include "platform.h"

#include <QIcon>

#include <hidapi.h>

int main(int argc, char *argv[])
{
    platform::bind_missing_standard_streams();
    platform::ignore_closed_pipes();
    try {
        StartupErrorGuard startup;
        hid_init(); // were it to fail, the reader's open reports it
        Application app(argc, argv);
        size_worker_pools();
        if (const char *icon = platform::application_icon_resource())
            QApplication::setWindowIcon(QIcon(QString::fromUtf8(icon)));
        int status = 0;
        {
            MainApp window;
            window.show();
            startup.finish();
            status = app.exec();
        }
        // The window has joined its reader; hidapi may go.
        hid_exit();
        return status;
    } catch (const std::exception &error) {
        StartupErrorGuard::report(describe_error(error));
    } catch (...) {
        StartupErrorGuard::report("unknown exception");
    }
    return 1;
}
