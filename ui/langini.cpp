#include "langini.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>

namespace zabrn {

namespace {

// The tab widget whose page the widget is, or nullptr.
QTabWidget* TabOwner(QObject* object) {
    auto* page = qobject_cast<QWidget*>(object);
    if (!page) return nullptr;
    auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    return tabs && tabs->indexOf(page) >= 0 ? tabs : nullptr;
}

// Sets the caption if the object is of the kind; false when it is not.
bool SetCaption(QObject* object, CaptionKind kind, const QString& value) {
    switch (kind) {
    case CaptionKind::GroupBox:
        if (auto* box = qobject_cast<QGroupBox*>(object)) return box->setTitle(' ' + value + ' '), true;
        return false;
    case CaptionKind::Label:
        if (auto* label = qobject_cast<QLabel*>(object)) return label->setText(value), true;
        return false;
    case CaptionKind::Button:
        if (auto* button = qobject_cast<QPushButton*>(object)) return button->setText(value), true;
        return false;
    case CaptionKind::ToolButton:
        if (auto* action = qobject_cast<QAction*>(object)) return action->setText(' ' + value), true;
        return false;
    case CaptionKind::CheckBox:
        if (auto* check = qobject_cast<QCheckBox*>(object)) return check->setText(value), true;
        return false;
    case CaptionKind::TabSheet:
        if (QTabWidget* tabs = TabOwner(object)) {
            tabs->setTabText(tabs->indexOf(static_cast<QWidget*>(object)), value);
            return true;
        }
        return false;
    }
    return false;
}

}  // namespace

void ApplyCaptions(QWidget& form, const IniFile& lang, std::string_view section,
                   std::initializer_list<CaptionKind> kinds) {
    const IniFile::Section* entries = lang.FindSection(section);
    if (!entries) return;

    // The form's components by folded name; the first of a name wins. Qt's own helper
    // objects ("qt_...") are not components of the form.
    QHash<QString, QObject*> components;
    for (QObject* object : form.findChildren<QObject*>()) {
        const QString name = object->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
        const QString folded = name.toCaseFolded();
        if (!components.contains(folded)) components.insert(folded, object);
    }

    for (const IniFile::Entry& entry : entries->entries) {
        if (!entry.hasEquals) continue;
        QObject* component = components.value(QString::fromUtf8(entry.key).toCaseFolded());
        if (!component) continue;
        // A key written twice gives the value of its first line, each time it is read.
        const QString value = QString::fromUtf8(*lang.Find(section, entry.key));
        for (CaptionKind kind : kinds)
            if (SetCaption(component, kind, value)) break;
    }
}

QString ReadFixedText(const IniFile& lang, std::string_view section, std::string_view key,
                      const QString& current) {
    const std::string* value = lang.Find(section, key);
    return value ? QString::fromUtf8(*value) : current;
}

QStringList DialogNameFilters(const QString& filter) {
    const QStringList parts = filter.split('|');
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            p = p.trimmed();
            if (p == QLatin1String("*.*")) p = '*';  // every file, with an extension or not
        }
        filters << parts[i] + " (" + patterns.join(' ') + ')';
    }
    return filters;
}

}  // namespace zabrn
