// A small database layer over the ODBC C API (unixODBC): a connection opened from a
// connection string, commands that execute statement text, and data sets that run a query
// and walk its rows. Errors carry the texts of the ODBC diagnostics.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn::odbc {

// One failed ODBC call. what() is the diagnostics text: "[SQLSTATE] message" records,
// joined with "; ".
class Error : public std::runtime_error {
public:
    Error(const std::string& text, std::string sqlState, long nativeError,
          std::size_t statementIndex = 0);
    const std::string& SqlState() const { return sqlState_; }
    long NativeError() const { return nativeError_; }
    // For a text of several statements: the 0-based index of the one that failed.
    std::size_t StatementIndex() const { return statementIndex_; }
    // True when the failure means the connection is gone or the server cannot be reached
    // (SQLSTATE class 08, HYT00/HYT01, or the client's "cannot connect", "gone away" and
    // "lost connection" errors 2002, 2003, 2006, 2013, 2055): it must be reopened.
    bool ConnectionLost() const;
    // True when the server refused this statement for its data (SQLSTATE classes 22 and
    // 23): running it again cannot succeed, other statements are not affected.
    bool DataRefused() const;
    // True when the server gave up the statement for a conflict with another transaction
    // (a deadlock or a lock wait timeout): once rolled back, the work may simply run again.
    bool Conflict() const;

private:
    std::string sqlState_;
    long nativeError_;
    std::size_t statementIndex_;
};

// Turns an ADO connection string into ODBC text. "Provider=..." and
// "Persist Security Info=..." are dropped, "Data Source=X" becomes "DSN=X", "User ID" becomes
// "UID", "Password" becomes "PWD", "Initial Catalog" becomes "DATABASE", and the text of
// Extended Properties="..." is passed on as ODBC text. Keys compare without regard to case;
// ADO values may be quoted ("..." or '...'), ODBC values braced ({...}); a value holding ';'
// comes out in braces. Where a keyword comes twice the first one counts, as in ODBC.
// A plain ODBC string (none of the ADO keys above) is returned unchanged.
std::string TranslateConnectionString(std::string_view connectionString);

// The server session behind an open connection, as MariaDB names it: its connection id, the
// start of the server's run (seconds since the epoch), and the user and client address (with
// its port, over TCP) that the server knows it by. A server numbers its sessions anew at each
// start, so an id names one session only together with the run that gave it; the client's
// address and port tell it apart from a session of a run started within the same second.
struct Session {
    unsigned long long id = 0;
    long long serverStart = 0;
    std::string user, host;
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the connection (no login prompt). The string may be ADO or ODBC text (see
    // TranslateConnectionString). Throws Error; an empty string is refused.
    // Two settings are added for MariaDB Connector/ODBC unless the string or its data
    // source in odbc.ini sets them: the OPTION bit that allows several statements in one
    // text (1 << 26; ORed into an OPTION that is given), and CHARSET=utf8mb4.
    void Open(const std::string& connectionString);
    void Close();
    bool IsOpen() const;

    // Explicit transactions: Begin switches auto-commit off until Commit or Rollback.
    void BeginTransaction();
    void Commit();
    void Rollback();

    // The server session behind the connection: asked of the server (one query) at the first
    // call after Open, then kept until Close. Throws Error.
    const Session& AskSession();
    // The session once asked; nullptr before that and while closed.
    const Session* KnownSession() const;
    // Ends another session of this server's run (KILL CONNECTION), such as one that a client
    // left behind when its network failed: the server keeps it, with its open transaction
    // and locks, until it notices. A user may end its own sessions without any privilege.
    // False when the session belongs to an earlier run of the server (it went with that run,
    // and its id may name another session now: a session of another start, user or client
    // address is left alone) or has ended already. Throws Error.
    bool EndSession(const Session& other);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

class Command {
public:
    explicit Command(Connection& connection);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Executes the text; its results are discarded. A text may hold several statements
    // separated by ";" and a failure names the index of the statement that failed (those
    // before it have run, those after it have not). The whole text goes to the server in
    // one round trip, unless a statement in it returns rows (SELECT, SHOW, CALL, ...
    // RETURNING): then it is run one statement at a time, split at the ';' outside quotes
    // and comments. A text with no statement (blanks, comments) does nothing.
    void Execute(std::string_view sql);

private:
    Connection& connection_;
};

class DataSet {
public:
    explicit DataSet(Connection& connection);
    ~DataSet();
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;

    // Runs the query and reads all of its rows.
    void Open(std::string_view sql);
    void Close();
    bool Active() const { return active_; }

    std::size_t RecordCount() const { return rows_.size(); }
    std::size_t FieldCount() const { return columns_.size(); }
    const std::vector<std::string>& FieldNames() const { return columns_; }
    // The row cursor: First, Next, Eof.
    void First() { row_ = 0; }
    void Next() { ++row_; }
    bool Eof() const { return row_ >= rows_.size(); }
    // Field of the current row; nullopt for SQL NULL. Throws std::out_of_range for a bad
    // index or an unknown name (names compare without regard to ASCII case).
    const std::optional<std::string>& Field(std::size_t index) const;
    const std::optional<std::string>& Field(std::string_view name) const;

private:
    Connection& connection_;
    bool active_ = false;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::optional<std::string>>> rows_;
    std::size_t row_ = 0;
};

}  // namespace zabrn::odbc
