#include "statements.h"

#include <charconv>

namespace zabrn {

namespace {

void AppendNumber(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

void AppendSqlString(std::string& out, std::string_view text) {
    out.push_back('\'');
    for (char c : text) {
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
    AppendNumber(out, row.Source);
    out.append(", ");
    AppendNumber(out, row.Destination);
    out.append(", ");
    AppendNumber(out, row.Transmitted);
    out.append(", ");
    AppendNumber(out, row.Received);
    out.append(", ");
    AppendNumber(out, row.Device);
    out.append(", ");
    AppendSqlString(out, row.RemoteIf);
    out.append(", ");
    AppendNumber(out, row.Port);
    out.append(", ");
    AppendSqlString(out, row.User);
    out.append(" ) ON DUPLICATE KEY UPDATE `transmitted` = `transmitted` + ");
    AppendNumber(out, row.Transmitted);
    out.append(", `received` = `received` + ");
    AppendNumber(out, row.Received);
    out.push_back(';');
}

void AppendDnsStatement(std::string& out, const TDnsRec& row) {
    out.append("INSERT IGNORE INTO `dns` (`hostname`, `client`, `requestdate` ) VALUES ( ");
    AppendSqlString(out, row.HostName);
    out.append(", ");
    AppendNumber(out, row.Client);
    out.append(", CURDATE() );");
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

}  // namespace zabrn
