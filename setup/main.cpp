// zabrn_init_cfg: the setup wizard. An optional argument names the application root.
#include <QApplication>

#include "wizard.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(zabrn::setup::TForm1::kTitle);
    zabrn::setup::TForm1 form(QApplication::arguments());
    form.show();
    return app.exec();
}
