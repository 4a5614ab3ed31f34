// The wizard's input checks: field colours as the text changes, the check of each page
// when Next is pressed, the two drop-down lists, the choice descriptions and the finish.
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>

#include <vector>

#include "routines.h"
#include "strlist.h"
#include "wizard.h"

namespace zabrn::setup {
namespace {

// A port as the user types it: decimal digits only, 1 to 65535; 0 for anything else.
int PortNumber(const QString& text) {
    if (text.isEmpty() || text.size() > 5) return 0;
    for (const QChar c : text)
        if (c < '0' || c > '9') return 0;
    const int port = text.toInt();
    return port <= 65535 ? port : 0;
}

// Lower-cases the edit's text as it is typed; true when it changed the text (whose own
// change then coloured the field).
bool ForceLowerCase(QLineEdit* edit) {
    const QString lower = edit->text().toLower();
    if (lower == edit->text()) return false;
    const int cursor = edit->cursorPosition();
    edit->setText(lower);
    edit->setCursorPosition(cursor);
    return true;
}

// The databases that a MariaDB or MySQL server keeps for itself (letter case ignored):
// Zabrin's tables and settings must go into none of them.
bool IsServersOwnDatabase(const QString& name) {
    return StringList({"information_schema", "mysql", "performance_schema", "sys"}).Contains(Utf8(name));
}

// True when the data source gives the text back exactly under key (see OdbcIniCannotHold).
bool DataSourceKeeps(const char* key, const QString& text) { return OdbcIniCannotHold(key, Utf8(text)).empty(); }

// Restores a drop-down box's typed text once its list has been refilled.
class KeepText {
public:
    explicit KeepText(QComboBox* box) : box_(box), text_(box->currentText()) { box_->clear(); }
    ~KeepText() {
        box_->setCurrentIndex(-1);
        box_->setEditText(text_);
    }
    KeepText(const KeepText&) = delete;
    KeepText& operator=(const KeepText&) = delete;

private:
    QComboBox* box_;
    QString text_;
};

// A field whose text goes into the ODBC data source under key; what names it to the user.
struct DataSourceField {
    QWidget* field;
    const char* what;
    const char* key;
    QString text;
};

// Refuses the first text that the data source would not give back as typed (its
// consumers would then disagree with the web page, or fail to log in), with the focus in
// its field: before anything is written.
void RefuseWhatTheDataSourceCannotKeep(const std::vector<DataSourceField>& fields) {
    for (const DataSourceField& f : fields) {
        const std::string problem = OdbcIniCannotHold(f.key, Utf8(f.text));
        if (problem.empty()) continue;
        f.field->setFocus();
        throw PageRefused(std::string(f.what) + " " + problem + ": the ODBC data source cannot keep it exactly!");
    }
}

// The external server's fields that the data source takes.
std::vector<DataSourceField> ExternalServerFields(const TForm1& f) {
    return {{f.Edit_MySQL_External_ServerHost, "The server host", "SERVER", f.Edit_MySQL_External_ServerHost->text()},
            {f.Edit_MySQL_External_ServerPort, "The server port", "PORT", f.Edit_MySQL_External_ServerPort->text()},
            {f.Edit_MySQL_External_ServerUsername, "The user name", "UID", f.Edit_MySQL_External_ServerUsername->text()},
            {f.Edit_MySQL_External_ServerPassword, "The user password", "PWD",
             f.Edit_MySQL_External_ServerPassword->text()}};
}

}  // namespace

QColor TForm1::FieldColor(const QWidget* field) { return field->palette().color(QPalette::Base); }

void TForm1::SetFieldColor(QWidget* field, const QColor& color) {
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, color);
    field->setPalette(palette);
}

void TForm1::ColorField(QLineEdit* field, bool accepted) {
    SetFieldColor(field, field->text().isEmpty() ? QApplication::palette(field).color(QPalette::Base)
                                                 : IfThenVariant(accepted, ColorOK, ColorBad));
}

void TForm1::Edit_PortChange(QLineEdit* sender) {
    const int port = PortNumber(sender->text());
    ColorField(sender, port > 0 && IsPortFree(port, "0.0.0.0"));
}

void TForm1::Edit_ServiceNameChange(QLineEdit* sender) {
    ColorField(sender, !sender->text().isEmpty() && IsServiceNameFree(Utf8(sender->text())));
}

void TForm1::Edit_MySQL_BuiltIn_Settings_DatabaseNameChange() {
    QLineEdit* edit = Edit_MySQL_BuiltIn_Settings_DatabaseName;
    if (ForceLowerCase(edit)) return;
    ColorField(edit, !IsServersOwnDatabase(edit->text()) && !EqualsIgnoreCase(Utf8(edit->text()), "test") &&
                         DataSourceKeeps("DATABASE", edit->text()));
}

void TForm1::Edit_MySQL_BuiltIn_Settings_UserNameChange() {
    QLineEdit* edit = Edit_MySQL_BuiltIn_Settings_UserName;
    if (ForceLowerCase(edit)) return;
    ColorField(edit, !EqualsIgnoreCase(Utf8(edit->text()), "root") && DataSourceKeeps("UID", edit->text()));
}

void TForm1::Edit_MySQL_BuiltIn_Settings_PasswordChange(QLineEdit* sender) {
    const bool root = sender == Edit_MySQL_BuiltIn_Settings_RootPassword1 || sender == Edit_MySQL_BuiltIn_Settings_RootPassword2;
    QLineEdit* first = root ? Edit_MySQL_BuiltIn_Settings_RootPassword1 : Edit_MySQL_BuiltIn_Settings_UserPassword1;
    QLineEdit* second = root ? Edit_MySQL_BuiltIn_Settings_RootPassword2 : Edit_MySQL_BuiltIn_Settings_UserPassword2;
    // The user's password goes into the data source as well.
    const bool kept = root || DataSourceKeeps("PWD", first->text());
    QColor color = IfThenVariant(first->text() == second->text() && kept, ColorOK, ColorBad);
    if (first->text().isEmpty() && second->text().isEmpty()) color = QApplication::palette(first).color(QPalette::Base);
    SetFieldColor(first, color);
    SetFieldColor(second, color);
}

void TForm1::RadioButton_MySQL_TypeClick() {
    Label_MySQL_Type_BuiltIn->setEnabled(RadioButton_MySQL_Type_BuiltIn->isChecked());
    Label_MySQL_Type_External->setEnabled(RadioButton_MySQL_Type_External->isChecked());
}

void TForm1::RadioButton_Web_TypeClick() {
    Label_Web_Type_BuiltIn->setEnabled(RadioButton_Web_Type_BuiltIn->isChecked());
    Label_Web_Type_External->setEnabled(RadioButton_Web_Type_External->isChecked());
}

bool TForm1::CheckNextStep() {
    const auto refuse = [](QWidget* focus, const std::string& message) {
        if (focus != nullptr) focus->setFocus();
        throw PageRefused(message);
    };
    const auto ok = [this](const QWidget* field) { return FieldColor(field) == ColorOK; };
    switch (Step) {
    case 1:
        if (!RadioButton_MySQL_Type_BuiltIn->isChecked() && !RadioButton_MySQL_Type_External->isChecked())
            refuse(nullptr, "Select MySQL type!");
        break;
    case 2: {
        // A field whose text goes into the data source is red when the data source cannot
        // keep it: Next then says why, in place of the field's own message.
        const auto dataSourceField = [&](QLineEdit* field, QLineEdit* repeat, const char* what, const char* key,
                                         const char* message) {
            RefuseWhatTheDataSourceCannotKeep({{field, what, key, field->text()}});
            if (!ok(field) || !ok(repeat)) refuse(field, message);
        };
        if (!ok(Edit_MySQL_BuiltIn_Settings_Port)) refuse(Edit_MySQL_BuiltIn_Settings_Port, "Input port!");
        if (!ok(Edit_MySQL_BuiltIn_Settings_RootPassword1) || !ok(Edit_MySQL_BuiltIn_Settings_RootPassword2))
            refuse(Edit_MySQL_BuiltIn_Settings_RootPassword1, "Input root password!");
        dataSourceField(Edit_MySQL_BuiltIn_Settings_DatabaseName, Edit_MySQL_BuiltIn_Settings_DatabaseName,
                        "The database name", "DATABASE", "Input database name!");
        dataSourceField(Edit_MySQL_BuiltIn_Settings_UserName, Edit_MySQL_BuiltIn_Settings_UserName, "The user name",
                        "UID", "Input user name!");
        dataSourceField(Edit_MySQL_BuiltIn_Settings_UserPassword1, Edit_MySQL_BuiltIn_Settings_UserPassword2,
                        "The user password", "PWD", "Input user password!");
        break;
    }
    case 3:
        if (!ok(Edit_MySQL_BuiltIn_Service_ServiceName))
            refuse(Edit_MySQL_BuiltIn_Service_ServiceName, "Input service name!");
        break;
    case 4:
        if (Edit_MySQL_External_ServerHost->text().isEmpty())
            refuse(Edit_MySQL_External_ServerHost, "Input server host!");
        if (Edit_MySQL_External_ServerUsername->text().isEmpty())
            refuse(Edit_MySQL_External_ServerUsername, "Input user name!");
        if (Edit_MySQL_External_ServerPassword->text().isEmpty())
            refuse(Edit_MySQL_External_ServerPassword, "Input user password!");
        if (ComboBox_MySQL_External_Database->currentText().isEmpty())
            refuse(ComboBox_MySQL_External_Database, "Input or select database!");
        if (IsServersOwnDatabase(ComboBox_MySQL_External_Database->currentText()))
            refuse(ComboBox_MySQL_External_Database, "The database " + Utf8(ComboBox_MySQL_External_Database->currentText()) +
                                                         " is the server's own: input or select another database!");
        {
            std::vector<DataSourceField> fields = ExternalServerFields(*this);
            fields.push_back({ComboBox_MySQL_External_Database, "The database name", "DATABASE",
                              ComboBox_MySQL_External_Database->currentText()});
            RefuseWhatTheDataSourceCannotKeep(fields);
        }
        break;
    case 5:
        if (!RadioButton_Web_Type_BuiltIn->isChecked() && !RadioButton_Web_Type_External->isChecked())
            refuse(nullptr, "Select Web Interface type!");
        break;
    case 6:
        if (ComboBox_Web_BuiltIn_Host->currentText().isEmpty()) refuse(ComboBox_Web_BuiltIn_Host, "Input address!");
        if (!ok(Edit_Web_BuiltIn_Port)) refuse(Edit_Web_BuiltIn_Port, "Input port!");
        if (!ok(Edit_Web_BuiltIn_ServiceName)) refuse(Edit_Web_BuiltIn_ServiceName, "Input service name!");
        break;
    case 7:
        if (!QFileInfo(Edit_Web_External_Path->text()).isDir())
            refuse(Edit_Web_External_Path, "Document root should exists!");
        break;
    case 9:
        // The finish: the configurator when asked for, then the wizard ends.
        if (CheckBox_Finish_StartConfig->isChecked()) {
            const QString root = QString::fromStdString(AppRoot);
            QProcess::startDetached(root + "zabrncfg", {}, root);
        }
        close();
        return false;
    }
    return true;
}

void TForm1::ComboBox_MySQL_External_DatabaseDropDown() {
    const KeepText keep(ComboBox_MySQL_External_Database);
    RefuseWhatTheDataSourceCannotKeep(ExternalServerFields(*this));
    DataSet.Close();
    Connection.Close();
    // Opening the list writes the data source: the server's databases are listed through it.
    CreateOdbcDataSource(kDataSource, Utf8(Edit_MySQL_External_ServerHost->text()),
                         Utf8(Edit_MySQL_External_ServerUsername->text()),
                         Utf8(Edit_MySQL_External_ServerPassword->text()), "",
                         Utf8(Edit_MySQL_External_ServerPort->text()));
    Connection.Open(kConnectionString);
    DataSet.Open("SHOW DATABASES");
    // The server's own databases are not offered: Next refuses them.
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) {
        const QString name = QString::fromStdString(DataSet.Field(0).value_or(""));
        if (!IsServersOwnDatabase(name)) ComboBox_MySQL_External_Database->addItem(name);
    }
    DataSet.Close();
    Connection.Close();
}

void TForm1::ComboBox_Web_BuiltIn_HostDropDown() {
    const KeepText keep(ComboBox_Web_BuiltIn_Host);
    std::vector<std::string> items{"0.0.0.0", "127.0.0.1"};
    AddLocalAddresses(items);
    for (const std::string& item : items) ComboBox_Web_BuiltIn_Host->addItem(QString::fromStdString(item));
}

}  // namespace zabrn::setup
