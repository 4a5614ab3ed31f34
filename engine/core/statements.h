// Statement texts of the flush: one statement per pending row, in MySQL's dialect. Texts
// are written as MySQL string literals, so no value can change what a statement does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pending.h"

namespace zabrn {

// Appends a number in decimal digits.
void AppendDecimal(std::string& out, std::int64_t value);

// Appends the text between single quotes: a single quote is doubled and a backslash
// doubled; every other byte is kept as it is.
void AppendSqlString(std::string& out, std::string_view text);

// INSERT IGNORE INTO `filter` ... ON DUPLICATE KEY UPDATE ...;
void AppendFilterStatement(std::string& out, const TFilterRec& row);
// INSERT IGNORE INTO `dns` ... CURDATE() );
void AppendDnsStatement(std::string& out, const TDnsRec& row);

// INSERT INTO `commit_marker` ( `marker` ) VALUE ( ... );
void AppendMarkerStatement(std::string& out, std::string_view marker);
// Removes the markers written before the given age, an SQL interval ("7 DAY"), whose names
// sort before keepFrom (every marker when keepFrom is empty).
std::string OldMarkersStatement(std::string_view age, std::string_view keepFrom);

std::string FilterStatement(const TFilterRec& row);
std::string DnsStatement(const TDnsRec& row);

// Puts rows in the order of the tables' unique keys (filter: datetime, source, destination,
// device, remoteif, port, user; dns: hostname, client), as the server compares them. Writers
// that lock rows in this one order queue behind each other instead of deadlocking.
void SortByUniqueKey(std::vector<TFilterRec>& rows);
void SortByUniqueKey(std::vector<TDnsRec>& rows);

}  // namespace zabrn
