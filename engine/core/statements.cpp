/*
 * Builds the MySQL statement texts of the flush by appending to a caller's string, so one buffer
 * can collect many statements; FilterStatement and DnsStatement wrap the Append forms for a single
 * row, and SortByUniqueKey puts rows in key order before their statements are built.
 */
#include "statements.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace zabrn {

void AppendDecimal(std::string& out, std::int64_t value) {
    // 24 bytes hold any int64 in decimal, the longest being -9223372036854775808 at 20 characters,
    // so to_chars cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendSqlString(std::string& out, std::string_view text) {
    out.push_back('\'');
    for (char c : text) {
        // For example a'b\c becomes 'a''b\\c', so the closing quote stays the last character of
        // the literal.
        if (c == '\'' || c == '\\') out.push_back(c);
        out.push_back(c);
    }
    out.push_back('\'');
}

void AppendFilterStatement(std::string& out, const TFilterRec& row) {
    out.append("INSERT IGNORE INTO `filter` ( `datetime`, `source`, `destination`, `transmitted`, "
               "`received`, `device`, `remoteif`, `port`, `user` ) VALUE ( ");
    AppendSqlString(out, row.DateTime);
    out.append(", ");
    AppendDecimal(out, row.Source);
    out.append(", ");
    AppendDecimal(out, row.Destination);
    out.append(", ");
    AppendDecimal(out, row.Transmitted);
    out.append(", ");
    AppendDecimal(out, row.Received);
    out.append(", ");
    AppendDecimal(out, row.Device);
    out.append(", ");
    AppendSqlString(out, row.RemoteIf);
    out.append(", ");
    AppendDecimal(out, row.Port);
    out.append(", ");
    AppendSqlString(out, row.User);
    // On a duplicate of the unique key the row's traffic is added to the stored row, so rows of
    // one key from different flushes accumulate.
    out.append(" ) ON DUPLICATE KEY UPDATE `transmitted` = `transmitted` + ");
    AppendDecimal(out, row.Transmitted);
    out.append(", `received` = `received` + ");
    AppendDecimal(out, row.Received);
    out.push_back(';');
}

void AppendDnsStatement(std::string& out, const TDnsRec& row) {
    out.append("INSERT IGNORE INTO `dns` (`hostname`, `client`, `requestdate` ) VALUES ( ");
    AppendSqlString(out, row.HostName);
    out.append(", ");
    AppendDecimal(out, row.Client);
    out.append(", CURDATE() );");
}

void AppendMarkerStatement(std::string& out, std::string_view marker) {
    out.append("INSERT INTO `commit_marker` ( `marker` ) VALUE ( ");
    AppendSqlString(out, marker);
    out.append(" );");
}

std::string OldMarkersStatement(std::string_view age, std::string_view keepFrom) {
    // age is appended as given, unquoted, as it must be an interval expression such as 7 DAY;
    // keepFrom is quoted and compared as text, in marker order.
    std::string s = "DELETE FROM `commit_marker` WHERE `written` < NOW() - INTERVAL " + std::string(age);
    if (!keepFrom.empty()) {
        s.append(" AND `marker` < ");
        AppendSqlString(s, keepFrom);
    }
    s.push_back(';');
    return s;
}

std::string FilterStatement(const TFilterRec& row) {
    std::string s;
    AppendFilterStatement(s, row);
    return s;
}

std::string DnsStatement(const TDnsRec& row) {
    std::string s;
    AppendDnsStatement(s, row);
    return s;
}

void SortByUniqueKey(std::vector<TFilterRec>& rows) {
    // Texts compare byte by byte (binary columns; the minute text sorts as its time).
    std::sort(rows.begin(), rows.end(), [](const TFilterRec& a, const TFilterRec& b) {
        // std::tie compares field by field in the key's column order; strings compare as unsigned
        // bytes.
        return std::tie(a.DateTime, a.Source, a.Destination, a.Device, a.RemoteIf, a.Port, a.User) <
               std::tie(b.DateTime, b.Source, b.Destination, b.Device, b.RemoteIf, b.Port, b.User);
    });
}

void SortByUniqueKey(std::vector<TDnsRec>& rows) {
    std::sort(rows.begin(), rows.end(), [](const TDnsRec& a, const TDnsRec& b) {
        return std::tie(a.HostName, a.Client) < std::tie(b.HostName, b.Client);
    });
}

}  // namespace zabrn
