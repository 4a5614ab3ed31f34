// zabrnapp: the collection engine in a window. Closing the window stops the engine, which
// writes what is pending first.
#include <QApplication>

#include "apppath/apppath.h"
#include "daemonapi.h"
#include "form.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Zabrin Application");

    const std::filesystem::path appDir = zabrn::ExecutableDir();
    zabrn::TForm1 form(appDir);
    zabrn::TDataModule_DaemonApi engine(form, appDir);
    engine.DataModuleCreate();
    form.AttachEngine(&engine);
    form.show();

    const int rc = app.exec();
    engine.DataModuleDestroy();
    return rc;
}
