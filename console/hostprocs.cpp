// The engine's host procedures in the console: errors to error.log and the errors page,
// received records to the record views, statistic lines to the totals and host names.
#include <QCheckBox>
#include <QMessageBox>
#include <QTableWidget>
#include <algorithm>
#include <charconv>

#include "daemonapi.h"
#include "errorlog.h"
#include "form.h"
#include "strlist.h"

namespace zabrn {

namespace {

// The key of a totals row is the engine's unsigned decimal address; anything else reads as 0.
std::uint32_t KeyAddress(std::string_view key) {
    std::uint32_t address = 0;
    std::from_chars(key.data(), key.data() + key.size(), address);
    return address;
}

}  // namespace

void TForm1::LogError(std::string_view text) {
    AppendErrorLog(appDir_ / "error.log", text);
    errors_.Append(text);
    ScheduleRefresh();
}

void TForm1::ShowSyslogLine(std::string_view text) {
    if (!CheckBox_ShowFilter->isChecked()) return;
    records_.Append(text);
    ScheduleRefresh();
}

void TForm1::ShowStat(std::string_view text) {
    StringList tokens;
    tokens.Split(text, ',');
    try {
        const std::string_view kind = tokens.At(0);
        if (kind == "FILTER" || kind == "DROP") {
            const bool filter = kind == "FILTER";
            tokens.DeleteFirst(1);
            AddTotals(filter ? std::string(tokens.Value("S")) : std::string("0"), tokens.Value("R"),
                      filter ? tokens.Value("T") : std::string_view());
        } else if (kind == "DNS") {
            AddHostName(tokens.At(1));
        }
    } catch (const IndexError&) {
        // A line with no kind, or a host-name line with no name.
        LogError("STAT " + std::string(text));
    }
}

void TForm1::AddTotals(const std::string& key, std::string_view received, std::string_view transmitted) {
    auto [it, added] = statRows_.try_emplace(key);
    StatRow& row = it->second;
    if (added) {
        // A new row goes to its place in the caption order; the captions never change.
        const QString caption = key == "0" ? QString("Drop") : QString::fromStdString(ConvertToIp(KeyAddress(key)));
        int at = 0;
        for (int hi = ListView_Filter->rowCount(); at < hi;) {
            const int mid = (at + hi) / 2;
            if (QString::localeAwareCompare(ListView_Filter->item(mid, 0)->text(), caption) <= 0) {
                at = mid + 1;
            } else {
                hi = mid;
            }
        }
        ListView_Filter->insertRow(at);
        auto* client = new QTableWidgetItem(caption);
        client->setData(Qt::UserRole, QString::fromUtf8(key));
        row.received = new QTableWidgetItem("0");
        row.transmitted = new QTableWidgetItem("0");
        ListView_Filter->setItem(at, 0, client);
        ListView_Filter->setItem(at, 1, row.received);
        ListView_Filter->setItem(at, 2, row.transmitted);
    }
    // A count that is not a valid number (or is absent, as a drop's transmitted count is)
    // adds nothing to its column. The totals are 64-bit: a busy client passes 2 GiB.
    std::int32_t value = 0;
    bool changed = false;
    if (TryStrToInt(received, value)) row.totals.received += value, changed = true;
    if (TryStrToInt(transmitted, value)) row.totals.transmitted += value, changed = true;
    if (changed && !row.dirty) {
        row.dirty = true;
        dirtyRows_.push_back(&row);
        ScheduleRefresh();
    }
}

void TForm1::AddHostName(std::string_view name) {
    std::string folded(name);
    LowerAsciiInPlace(folded);
    if (hostNameKeys_.insert(std::move(folded)).second) {
        hostNames_.Append(name);
        ScheduleRefresh();
    }
}

const TForm1::Totals* TForm1::FindTotals(const std::string& key) const {
    auto it = statRows_.find(key);
    return it == statRows_.end() ? nullptr : &it->second.totals;
}

void TForm1::ShowMessageBox(QMessageBox::Icon icon, std::string_view text) {
    auto* box = new QMessageBox(icon, windowTitle(), QString::fromUtf8(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

void TForm1::ShowException(std::string_view text) { ShowMessageBox(QMessageBox::Critical, text); }

void TForm1::ShowNotice(std::string_view text) { ShowMessageBox(QMessageBox::Information, text); }

void TForm1::ScheduleRefresh() {
    if (!refresh_.isActive()) refresh_.start();
}

void TForm1::RefreshViews() {
    refresh_.stop();
    ListBox_SyslogModel->Sync();
    Memo_Syslog->Sync();
    Memo_URL->Sync();
    Memo_Errors->Sync();
    for (StatRow* row : dirtyRows_) {
        row->received->setText(QString::number(row->totals.received));
        row->transmitted->setText(QString::number(row->totals.transmitted));
        row->dirty = false;
    }
    dirtyRows_.clear();
}

}  // namespace zabrn
