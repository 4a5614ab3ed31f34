/*
 * Checks the SQL text the statement builders produce: exact strings for the filter upsert, the DNS
 * insert and the commit-marker insert and cleanup, and that quotes and backslashes in text fields
 * are doubled so that each value stays inside its literal.
 */
#include <gtest/gtest.h>

#include "statements.h"

using namespace zabrn;

TEST(Statements, ExactTexts) {
    const TFilterRec row{3232235786u, 134744072u, "2009-03-01 10:15", 1200, 53000, 3232235777u, "wan1", 80, ""};
    // The record lists source and destination first, but the statement puts datetime first; the
    // update clause adds the same transmitted and received amounts to a row that is already there.
    EXPECT_EQ(FilterStatement(row),
              "INSERT IGNORE INTO `filter` ( `datetime`, `source`, `destination`, `transmitted`, `received`, "
              "`device`, `remoteif`, `port`, `user` ) VALUE ( '2009-03-01 10:15', 3232235786, 134744072, 1200, "
              "53000, 3232235777, 'wan1', 80, '' ) ON DUPLICATE KEY UPDATE `transmitted` = `transmitted` + 1200, "
              "`received` = `received` + 53000;");
    EXPECT_EQ(DnsStatement({3232235786u, "portal"}),
              "INSERT IGNORE INTO `dns` (`hostname`, `client`, `requestdate` ) VALUES ( 'portal', 3232235786, "
              "CURDATE() );");
    std::string marker;
    AppendMarkerStatement(marker, "0001-2-3-ab");
    EXPECT_EQ(marker, "INSERT INTO `commit_marker` ( `marker` ) VALUE ( '0001-2-3-ab' );");
    // An empty marker drops the `marker` condition, so every marker older than the interval goes.
    EXPECT_EQ(OldMarkersStatement("7 DAY", ""), "DELETE FROM `commit_marker` WHERE `written` < NOW() - INTERVAL 7 DAY;");
    EXPECT_EQ(OldMarkersStatement("7 DAY", "0001-2-3-ab"),
              "DELETE FROM `commit_marker` WHERE `written` < NOW() - INTERVAL 7 DAY AND `marker` < '0001-2-3-ab';");
}

TEST(Statements, ValuesCannotLeaveTheirLiteral) {
    const TFilterRec row{0, 1, "2009-03-01 10:15", -5, 6000000000ll, 2, "x' OR 1=1 -- ", 0, "a\\', 1); DROP TABLE t; --"};
    const std::string s = FilterStatement(row);
    EXPECT_NE(s.find("'x'' OR 1=1 -- '"), std::string::npos);
    EXPECT_NE(s.find("'a\\\\'', 1); DROP TABLE t; --'"), std::string::npos);
    // Numbers go in unquoted and unchecked: a negative count and one past 32 bits appear just as
    // given.
    EXPECT_NE(s.find(", -5, 6000000000, 2,"), std::string::npos);
    EXPECT_NE(s.find("`transmitted` + -5,"), std::string::npos);
}
