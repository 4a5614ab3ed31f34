// zabrnapp: the collection engine in a window. Closing the window stops the engine, which
// writes what is pending first.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>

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
    // The window is gone, but a failure of the last write is still shown until it is read.
    for (const QPointer<QMessageBox> box : form.findChildren<QMessageBox*>())
        if (box && box->isVisible()) box->exec();
    return rc;
}
