// Takes the pictures of the settings editor for the README: the real window on an example
// config.ini, grabbed as a person sees it (run it under xvfb-run).
//   zabrncfg_screenshot PREFIX    writes PREFIX-settings.png
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "form.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The check comes after QApplication is made because its constructor takes Qt's own options
    // out of argc and argv, so only the prefix is left to count.
    if (argc != 2) {
        std::fprintf(stderr, "usage: zabrncfg_screenshot PREFIX\n");
        return 2;
    }
    const std::string prefix = argv[1];
    // The process id in the folder name keeps two runs at the same time from writing into one
    // config.ini.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zabrncfg_screenshot_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, which closes and flushes the
    // file before TForm1 is built on the folder.
    std::ofstream(dir / "config.ini") << "[zabdb]\n"
                                         "conn=DSN=zabrn\n"
                                         "[merge]\n"
                                         "format=%Y-%m-%d\n"
                                         "[dns]\n"
                                         "process=500\n"
                                         "[daemon]\n"
                                         "filter=134\n"
                                         "http=133\n"
                                         "drop=132\n"
                                         "port=514\n"
                                         "buffer=131072\n"
                                         "save=1000\n"
                                         "wanif=wan1,wan2\n"
                                         "ignore=lan,dmz\n"
                                         "[sat_ips]\n"
                                         "web_in=192.168.10.5\n"
                                         "mail_in=192.168.10.6\n"
                                         "[wan]\n"
                                         "203.0.113.10=wan1\n"
                                         "198.51.100.7=wan2\n";
    zabrn::configurator::TForm1 form(dir);
    form.show();
    // The grab waits half a second after show so the window can lay itself out and paint. quit
    // then ends exec, and only after that is the folder removed.
    QTimer::singleShot(500, [&] {
        form.grab().save(QString::fromStdString(prefix + "-settings.png"));
        app.quit();
    });
    const int rc = app.exec();
    // The folder is removed whatever exec returned, and its result becomes the exit code.
    std::filesystem::remove_all(dir);
    return rc;
}
