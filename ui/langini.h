// lang.ini: caption overrides for the windows of the system. The file lies beside the
// executable and is read by the INI rules of config.ini; each program has a section of its
// own. A key names a component of a form (letter case ignored) and gives its caption; other
// keys ("fixed keys") set texts that are not component captions and are read by the form.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

#include "ini.h"

class QWidget;

namespace zabrn {

// The kinds of component whose caption a key can set, and how:
//   GroupBox   a group box title: one blank, the value, one blank
//   Label      a label's text: the value
//   Button     a push button's text: the value
//   ToolButton a tool bar action's text: one blank, then the value
//   CheckBox   a check box's text: the value
//   TabSheet   a page of a tab widget: the tab's text, the value
enum class CaptionKind { GroupBox, Label, Button, ToolButton, CheckBox, TabSheet };

// Applies the keys of the section, in file order, to the components of the form: the
// objects below it (the form itself excluded) whose objectName equals the key, case
// ignored. A component takes the first of the kinds that it is; a component of no listed
// kind, or a key that names no component, changes nothing.
void ApplyCaptions(QWidget& form, const IniFile& lang, std::string_view section,
                   std::initializer_list<CaptionKind> kinds);

// The component, given the name by which lang.ini keys find it.
template <typename W>
W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A fixed key's text, or the current text when the key is absent.
QString ReadFixedText(const IniFile& lang, std::string_view section, std::string_view key,
                      const QString& current);

// A dialog filter of description and pattern pairs separated by "|"
// ("Text files|*.txt|All files|*.*"), as the name filters of a file dialog
// ("Text files (*.txt)", "All files (*)"). Patterns in one pair are separated by ";"; the
// pattern "*.*" stands for every file.
QStringList DialogNameFilters(const QString& filter);

}  // namespace zabrn
