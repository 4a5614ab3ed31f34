// zabrncfg: the settings editor of the collector, beside it in the installation folder.
#include <QApplication>

#include "apppath/apppath.h"
#include "form.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Zabrin Configurator");
    zabrn::configurator::TForm1 form(zabrn::ExecutableDir());
    form.show();
    return app.exec();
}
