// The ODBC layer over unixODBC's ANSI entry points. Statement texts and data are passed as
// bytes; the connection's character set is pinned (see Connection::Open) so that they reach
// the server and come back unchanged.
#ifdef UNICODE
#undef UNICODE  // the narrow (ANSI) ODBC functions are the ones used here
#endif

#include "odbc/odbc.h"

#include <sql.h>
#include <sqlext.h>
#include <odbcinst.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace zabrn::odbc {

namespace {

// Connector/ODBC runs a text of several statements only when this bit of its OPTION
// bit mask is set (the same bit as MySQL Connector/ODBC's MULTI_STATEMENTS).
constexpr unsigned long long kMultiStatementsOption = 1ULL << 26;

// Settings the connection uses unless the connection string or its data source names them.
// With utf8mb4 UTF-8 texts are stored as they are, and a literal of arbitrary bytes reaches
// a binary column byte for byte. The time limits are in seconds.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"CHARSET", "utf8mb4"}, {"CONN_TIMEOUT", "5"}, {"READ_TIMEOUT", "30"}, {"WRITE_TIMEOUT", "30"}};

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------
// Connection strings

struct Pair {
    std::string key;
    std::string value;
};

// Splits "key=value;key=value" into pairs. A value may be enclosed in {braces} ("}}" stands
// for "}") and, when quotes is set (ADO text), in "double" or 'single' quotes (a doubled
// quote stands for itself); such a value may hold ';'. Keys and plain values are trimmed.
// A part without '=' is kept as a key with an empty value.
std::vector<Pair> ParsePairs(std::string_view text, bool quotes) {
    std::vector<Pair> pairs;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t keyEnd = i;
        while (keyEnd < n && text[keyEnd] != '=' && text[keyEnd] != ';') ++keyEnd;
        Pair pair;
        pair.key = std::string(Trim(text.substr(i, keyEnd - i)));
        i = keyEnd;
        if (i < n && text[i] == '=') {
            ++i;
            while (i < n && text[i] != ';' && std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
            const char open = i < n ? text[i] : '\0';
            const char close = open == '{' ? '}' : open;
            if (open == '{' || (quotes && (open == '"' || open == '\''))) {
                ++i;
                while (i < n) {
                    if (text[i] == close) {
                        if (i + 1 < n && text[i + 1] == close) {
                            pair.value += close;
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    pair.value += text[i++];
                }
                // Anything between the closing quote and the next ';' is not part of the value.
                while (i < n && text[i] != ';') ++i;
            } else {
                std::size_t valueEnd = i;
                while (valueEnd < n && text[valueEnd] != ';') ++valueEnd;
                pair.value = std::string(Trim(text.substr(i, valueEnd - i)));
                i = valueEnd;
            }
        }
        if (i < n && text[i] == ';') ++i;
        if (!pair.key.empty() || !pair.value.empty()) pairs.push_back(std::move(pair));
    }
    return pairs;
}

// An ODBC value as it must be written: in braces when it holds a character that would
// otherwise end or confuse it.
std::string OdbcValue(const std::string& value) {
    const bool plain =
        value.find_first_of(";{}") == std::string::npos &&
        (value.empty() || (!std::isspace(static_cast<unsigned char>(value.front())) &&
                           !std::isspace(static_cast<unsigned char>(value.back()))));
    if (plain) return value;
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

std::string JoinPairs(const std::vector<Pair>& pairs) {
    std::string out;
    for (const Pair& p : pairs) {
        if (!out.empty()) out += ';';
        out += p.key;
        out += '=';
        out += OdbcValue(p.value);
    }
    return out;
}

const Pair* FindKey(const std::vector<Pair>& pairs, std::initializer_list<std::string_view> keys) {
    for (const Pair& p : pairs)
        for (std::string_view k : keys)
            if (EqualsNoCase(p.key, k)) return &p;
    return nullptr;
}

// A value of a data source's section in odbc.ini (user or system), or "" when unset.
std::string DataSourceValue(const std::string& dsn, const char* key) {
    std::array<char, 512> buffer{};
    const int length = SQLGetPrivateProfileString(dsn.c_str(), key, "", buffer.data(),
                                                  static_cast<int>(buffer.size()), "odbc.ini");
    if (length <= 0) return {};
    return std::string(Trim(std::string_view(buffer.data())));
}

bool ParseUnsigned(std::string_view text, unsigned long long& value) {
    text = Trim(text);
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// ---------------------------------------------------------------------------------------
// Diagnostics

struct Diagnostics {
    std::string text;
    std::string sqlState;
    long nativeError = 0;
};

Diagnostics ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    Diagnostics d;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLINTEGER native = 0;
        std::vector<SQLCHAR> message(1024);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(handleType, handle, record, state, &native, message.data(),
                                     static_cast<SQLSMALLINT>(message.size()), &length);
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
            message.resize(static_cast<std::size_t>(length) + 1);
            rc = SQLGetDiagRec(handleType, handle, record, state, &native, message.data(),
                               static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        const std::string stateText(reinterpret_cast<const char*>(state));
        if (record == 1) {
            d.sqlState = stateText;
            d.nativeError = static_cast<long>(native);
        }
        if (!d.text.empty()) d.text += "; ";
        d.text += '[' + stateText + "] " + reinterpret_cast<const char*>(message.data());
    }
    return d;
}

bool IsConnectionLost(const std::string& sqlState, long nativeError) {
    if (sqlState.starts_with("08") || sqlState == "HYT00" || sqlState == "HYT01") return true;
    switch (nativeError) {
    case 2002:  // cannot connect through the socket
    case 2003:  // cannot connect to the server on the host
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection, with a system error
        return true;
    default:
        return false;
    }
}

[[noreturn]] void Throw(SQLSMALLINT handleType, SQLHANDLE handle, const char* call,
                        std::size_t statementIndex = 0) {
    Diagnostics d = ReadDiagnostics(handleType, handle);
    if (d.text.empty()) {
        d.sqlState = "HY000";
        d.text = std::string("[HY000] ") + call + " failed without diagnostics";
    }
    throw Error(d.text, d.sqlState, d.nativeError, statementIndex);
}

// A statement handle that frees itself.
class Statement {
public:
    explicit Statement(SQLHDBC dbc) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle_))) {
            handle_ = SQL_NULL_HSTMT;
            Throw(SQL_HANDLE_DBC, dbc, "SQLAllocHandle(STMT)");
        }
    }
    ~Statement() {
        if (handle_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLHSTMT get() const { return handle_; }

private:
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

// ---------------------------------------------------------------------------------------
// Statement texts

struct StatementText {
    std::string_view text;     // without its terminating ';'
    std::string_view keyword;  // the first word, or empty when it starts otherwise
    bool returning = false;    // holds the word RETURNING (outside quotes and comments)
};

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Splits a text at the ';' that end statements, skipping quoted texts, quoted names and
// comments as the server's parser does. Parts holding nothing but blanks and comments are
// dropped. An executable comment (/*! ... */) counts as content.
std::vector<StatementText> SplitStatements(std::string_view sql) {
    std::vector<StatementText> out;
    const std::size_t n = sql.size();
    std::size_t start = 0;
    bool content = false;
    StatementText current;
    auto finish = [&](std::size_t end) {
        if (content) {
            current.text = Trim(sql.substr(start, end - start));
            out.push_back(current);
        }
        current = StatementText{};
        content = false;
        start = end + 1;
    };
    std::size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            content = true;
            ++i;
            while (i < n) {
                if (sql[i] == '\\' && c != '`') {
                    i += 2;
                } else if (sql[i] == c) {
                    if (i + 1 < n && sql[i + 1] == c) {
                        i += 2;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    ++i;
                }
            }
            continue;
        }
        if (c == '#' || (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
                         (i + 2 == n || std::isspace(static_cast<unsigned char>(sql[i + 2])) ||
                          std::iscntrl(static_cast<unsigned char>(sql[i + 2]))))) {
            while (i < n && sql[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            const bool executable = i + 2 < n && (sql[i + 2] == '!' || sql[i + 2] == 'M');
            if (executable) content = true;
            const std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
            continue;
        }
        if (c == ';') {
            finish(i);
            ++i;
            continue;
        }
        if (IsWordChar(c)) {
            std::size_t e = i;
            while (e < n && IsWordChar(sql[e])) ++e;
            const std::string_view word = sql.substr(i, e - i);
            if (!content) current.keyword = word;
            if (EqualsNoCase(word, "RETURNING")) current.returning = true;
            content = true;
            i = e;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) content = true;
        ++i;
    }
    finish(n);
    return out;
}

// Whether the driver takes a statement for one that returns rows. A text with such a
// statement is run by Connector/ODBC piece by piece on its own, and then it also runs the
// statements after a failed one; such texts are therefore run here one statement at a time.
// Any other text goes to the server whole, which also keeps compound statements
// (BEGIN ... END with ';' inside) together.
bool ReturnsRows(const StatementText& s) {
    static constexpr std::string_view kKeywords[] = {
        "SELECT", "SHOW",     "WITH",  "VALUES",  "TABLE",   "CALL",    "DESCRIBE",
        "DESC",   "EXPLAIN",  "HELP",  "ANALYZE", "CHECK",   "CHECKSUM", "OPTIMIZE",
        "REPAIR", "EXECUTE",  "XA",    "HANDLER"};
    if (s.returning || s.keyword.empty()) return true;
    return std::any_of(std::begin(kKeywords), std::end(kKeywords),
                       [&](std::string_view k) { return EqualsNoCase(s.keyword, k); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Error

Error::Error(const std::string& text, std::string sqlState, long nativeError,
             std::size_t statementIndex)
    : std::runtime_error(text),
      sqlState_(std::move(sqlState)),
      nativeError_(nativeError),
      statementIndex_(statementIndex) {}

bool Error::ConnectionLost() const { return IsConnectionLost(sqlState_, nativeError_); }
bool Error::DataRefused() const {
    return sqlState_.starts_with("22") || sqlState_.starts_with("23");
}
bool Error::Conflict() const {
    return sqlState_ == "40001" || nativeError_ == 1213 || nativeError_ == 1205;
}

// ---------------------------------------------------------------------------------------
// TranslateConnectionString

std::string TranslateConnectionString(std::string_view connectionString) {
    const std::vector<Pair> pairs = ParsePairs(connectionString, true);
    const bool ado = FindKey(pairs, {"Provider", "Persist Security Info", "Data Source",
                                     "User ID", "Extended Properties", "Initial Catalog"}) !=
                     nullptr;
    if (!ado) return std::string(connectionString);

    std::vector<Pair> out;
    auto add = [&](std::string key, std::string value) {
        // As in ODBC, the first occurrence of a keyword is the one that counts.
        for (const Pair& p : out)
            if (EqualsNoCase(p.key, key)) return;
        out.push_back(Pair{std::move(key), std::move(value)});
    };
    for (const Pair& p : pairs) {
        if (EqualsNoCase(p.key, "Provider") || EqualsNoCase(p.key, "Persist Security Info")) {
            continue;
        } else if (EqualsNoCase(p.key, "Data Source")) {
            add("DSN", p.value);
        } else if (EqualsNoCase(p.key, "User ID")) {
            add("UID", p.value);
        } else if (EqualsNoCase(p.key, "Password")) {
            add("PWD", p.value);
        } else if (EqualsNoCase(p.key, "Initial Catalog")) {
            add("DATABASE", p.value);
        } else if (EqualsNoCase(p.key, "Extended Properties")) {
            for (Pair& inner : ParsePairs(p.value, false)) add(inner.key, inner.value);
        } else {
            add(p.key, p.value);
        }
    }
    return JoinPairs(out);
}

// ---------------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool open = false;
    bool inTransaction = false;
    std::optional<Session> session;

    void FreeHandles() {
        if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
        dbc = SQL_NULL_HDBC;
        env = SQL_NULL_HENV;
    }

    SQLHDBC Require() const {
        if (!open) throw Error("[08003] The database connection is not open", "08003", 0);
        return dbc;
    }

    void SetAutoCommit(bool on) {
        const SQLRETURN rc = SQLSetConnectAttr(
            dbc, SQL_ATTR_AUTOCOMMIT,
            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON
                                                                 : SQL_AUTOCOMMIT_OFF)),
            SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) Throw(SQL_HANDLE_DBC, dbc, "SQLSetConnectAttr(AUTOCOMMIT)");
    }

    void EndTransaction(SQLSMALLINT completion) {
        Require();
        const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc, completion);
        if (!SQL_SUCCEEDED(rc)) Throw(SQL_HANDLE_DBC, dbc, "SQLEndTran");
        if (inTransaction) {
            inTransaction = false;
            SetAutoCommit(true);
        }
    }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

Connection::~Connection() { Close(); }

void Connection::Open(const std::string& connectionString) {
    Close();
    if (Trim(connectionString).empty())
        throw Error("[IM002] The connection string is empty: it names no data source", "IM002",
                    0);
    std::vector<Pair> pairs = ParsePairs(TranslateConnectionString(connectionString), false);
    if (pairs.empty())
        throw Error("[IM002] The connection string names no data source", "IM002", 0);

    // What the driver is told beyond the caller's text, each only where neither the text nor
    // its data source section in odbc.ini says otherwise:
    // - the bit of OPTION that lets one text carry several statements, added to the bits
    //   already chosen (an OPTION in the connection string replaces the data source's
    //   OPTION as a whole, so those are carried over);
    // - CHARSET=utf8mb4, so that texts and bytes pass unchanged whatever the driver would
    //   pick by itself;
    // - time limits on connecting, reading and writing (seconds), so that an unreachable or
    //   stuck server fails a call instead of holding its caller for minutes.
    const Pair* dsnPair = FindKey(pairs, {"DSN"});
    const std::string dsn = dsnPair != nullptr && FindKey(pairs, {"DRIVER"}) == nullptr
                                ? dsnPair->value
                                : std::string();
    bool optionFound = false;
    for (Pair& p : pairs) {
        if (EqualsNoCase(p.key, "OPTION") || EqualsNoCase(p.key, "OPTIONS")) {
            unsigned long long bits = 0;
            if (ParseUnsigned(p.value, bits))
                p.value = std::to_string(bits | kMultiStatementsOption);
            optionFound = true;
            break;
        }
    }
    if (!optionFound) {
        unsigned long long bits = 0;
        if (!dsn.empty()) {
            std::string fromDsn = DataSourceValue(dsn, "OPTION");
            if (fromDsn.empty()) fromDsn = DataSourceValue(dsn, "OPTIONS");
            if (!ParseUnsigned(fromDsn, bits)) bits = 0;
        }
        pairs.push_back(Pair{"OPTION", std::to_string(bits | kMultiStatementsOption)});
    }
    for (const auto& [key, value] : kDefaults) {
        if (FindKey(pairs, {key}) == nullptr && (dsn.empty() || DataSourceValue(dsn, key).empty()))
            pairs.push_back(Pair{key, value});
    }
    const std::string text = JoinPairs(pairs);

    Impl& d = *impl_;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &d.env))) {
        d.env = SQL_NULL_HENV;
        throw Error("[HY001] Cannot allocate an ODBC environment", "HY001", 0);
    }
    SQLRETURN rc = SQLSetEnvAttr(d.env, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_OV_ODBC3)),
                                 0);
    if (SQL_SUCCEEDED(rc)) rc = SQLAllocHandle(SQL_HANDLE_DBC, d.env, &d.dbc);
    if (!SQL_SUCCEEDED(rc)) {
        const Diagnostics diag = ReadDiagnostics(SQL_HANDLE_ENV, d.env);
        d.dbc = SQL_NULL_HDBC;
        d.FreeHandles();
        throw Error(diag.text.empty() ? "[HY001] Cannot allocate an ODBC connection" : diag.text,
                    diag.sqlState.empty() ? "HY001" : diag.sqlState, diag.nativeError);
    }
    rc = SQLDriverConnect(d.dbc, nullptr,
                          reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())),
                          static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        Diagnostics diag = ReadDiagnostics(SQL_HANDLE_DBC, d.dbc);
        d.FreeHandles();
        if (diag.text.empty()) {
            diag.sqlState = "08001";
            diag.text = "[08001] SQLDriverConnect failed without diagnostics";
        }
        throw Error(diag.text, diag.sqlState, diag.nativeError);
    }
    d.open = true;
    d.inTransaction = false;
}

void Connection::Close() {
    Impl& d = *impl_;
    if (d.open) {
        // A transaction still open is rolled back: the driver manager refuses to disconnect
        // in its middle.
        if (d.inTransaction) SQLEndTran(SQL_HANDLE_DBC, d.dbc, SQL_ROLLBACK);
        SQLDisconnect(d.dbc);
    }
    d.open = false;
    d.inTransaction = false;
    d.session.reset();
    d.FreeHandles();
}

bool Connection::IsOpen() const { return impl_->open; }

void Connection::BeginTransaction() {
    Impl& d = *impl_;
    d.Require();
    if (d.inTransaction) return;
    d.SetAutoCommit(false);
    d.inTransaction = true;
}

void Connection::Commit() { impl_->EndTransaction(SQL_COMMIT); }

void Connection::Rollback() { impl_->EndTransaction(SQL_ROLLBACK); }

const Session& Connection::AskSession() {
    Impl& d = *impl_;
    if (d.session) return *d.session;
    // The run's start is now less the uptime. The server counts its uptime from the clock
    // that gives the statement's time, so the difference stays the same through the run,
    // whatever happens to the clock meanwhile.
    DataSet ask(*this);
    ask.Open("SELECT ID, UNIX_TIMESTAMP() - CAST(VARIABLE_VALUE AS SIGNED), USER, HOST "
             "FROM information_schema.PROCESSLIST, information_schema.GLOBAL_STATUS "
             "WHERE ID = CONNECTION_ID() AND VARIABLE_NAME = 'UPTIME'");
    if (ask.RecordCount() != 1 || !ask.Field(0) || !ask.Field(1) || !ask.Field(2) || !ask.Field(3))
        throw Error("[HY000] The server did not name the connection's session", "HY000", 0);
    d.session = Session{std::strtoull(ask.Field(0)->c_str(), nullptr, 10),
                        std::strtoll(ask.Field(1)->c_str(), nullptr, 10), *ask.Field(2), *ask.Field(3)};
    return *d.session;
}

const Session* Connection::KnownSession() const { return impl_->session ? &*impl_->session : nullptr; }

bool Connection::EndSession(const Session& other) {
    constexpr long kNoSuchSession = 1094;  // MariaDB: unknown thread id
    const Session& own = AskSession();
    // Starts are whole seconds: a second apart is still taken for one run, and a run started
    // within that second is told apart by the session's user and client address.
    if (std::llabs(other.serverStart - own.serverStart) > 1 || other.id == own.id) return false;
    DataSet found(*this);
    found.Open("SELECT USER, HOST FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(other.id));
    if (found.RecordCount() != 1 || found.Field(0) != other.user || found.Field(1) != other.host) return false;
    try {
        Command(*this).Execute("KILL CONNECTION " + std::to_string(other.id));
    } catch (const Error& e) {
        if (e.NativeError() == kNoSuchSession) return false;
        throw;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Command

namespace {

// Reads one field in pieces of any length; nullopt for SQL NULL.
std::optional<std::string> ReadField(SQLHSTMT stmt, SQLUSMALLINT column, bool binary) {
    std::string value;
    std::array<char, 8192> buffer;
    const SQLSMALLINT cType = binary ? SQL_C_BINARY : SQL_C_CHAR;
    // SQL_C_CHAR data is terminated with a zero byte in each piece.
    const std::size_t room = binary ? buffer.size() : buffer.size() - 1;
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt, column, cType, buffer.data(),
                                        static_cast<SQLLEN>(buffer.size()), &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) Throw(SQL_HANDLE_STMT, stmt, "SQLGetData");
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        const bool more =
            indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room;
        value.append(buffer.data(), more ? room : static_cast<std::size_t>(indicator));
        if (!more) break;
    }
    return value;
}

// Connector/ODBC reports the failure of a statement after the first of a text as HY000
// without a native error, whatever the cause. The server still holds the condition that
// stopped the text: SHOW WARNINGS lists it (with any notes, such as the stack trace of a
// trigger that raised it) and GET DIAGNOSTICS gives its SQLSTATE. Neither clears it.
// This puts the real SQLSTATE and error number into diag.
void RecoverBatchDiagnostics(SQLHDBC dbc, Diagnostics& diag) {
    // When the asking fails because the connection is gone (the driver then refuses even a
    // new statement handle), that is the cause to report.
    auto lost = [&diag](const Diagnostics& failed) {
        if (!IsConnectionLost(failed.sqlState, failed.nativeError)) return;
        diag.sqlState = failed.sqlState;
        diag.nativeError = failed.nativeError;
        diag.text += "; " + failed.text;
    };
    SQLHSTMT ask = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &ask))) {
        lost(ReadDiagnostics(SQL_HANDLE_DBC, dbc));
        return;
    }
    auto run = [&](const std::string& q) {
        SQLFreeStmt(ask, SQL_CLOSE);
        if (SQL_SUCCEEDED(SQLExecDirect(ask, reinterpret_cast<SQLCHAR*>(const_cast<char*>(q.data())),
                                        static_cast<SQLINTEGER>(q.size()))))
            return true;
        lost(ReadDiagnostics(SQL_HANDLE_STMT, ask));
        return false;
    };
    try {
        // The driver's message is the server's after the driver's own [..] tags.
        std::string_view message = diag.text;
        while (!message.empty() && message.front() == '[') {
            const std::size_t close = message.find(']');
            if (close == std::string_view::npos) break;
            message = Trim(message.substr(close + 1));
        }
        // Level, Code, Message of each condition, in order: the error that stopped the
        // text is the one with this message, or else the first error.
        std::size_t condition = 0;
        long code = 0;
        if (run("SHOW WARNINGS")) {
            for (std::size_t n = 1; SQL_SUCCEEDED(SQLFetch(ask)); ++n) {
                const auto level = ReadField(ask, 1, false);
                const auto codeText = ReadField(ask, 2, false);
                const auto text = ReadField(ask, 3, false);
                if (!level || !EqualsNoCase(*level, "Error")) continue;
                if (condition == 0 || (text && *text == message)) {
                    condition = n;
                    code = codeText ? std::strtol(codeText->c_str(), nullptr, 10) : 0;
                    if (text && *text == message) break;
                }
            }
        }
        if (condition == 0 ||
            !run("GET DIAGNOSTICS CONDITION " + std::to_string(condition) +
                 " @zabrn_diag_state = RETURNED_SQLSTATE") ||
            !run("SELECT @zabrn_diag_state") || !SQL_SUCCEEDED(SQLFetch(ask))) {
            SQLFreeHandle(SQL_HANDLE_STMT, ask);
            return;
        }
        const auto state = ReadField(ask, 1, false);
        if (state && state->size() == 5) {
            const std::string generic = "[HY000] ";
            if (diag.text.starts_with(generic))
                diag.text = '[' + *state + "] " + diag.text.substr(generic.size());
            diag.sqlState = *state;
            diag.nativeError = code;
        }
    } catch (const Error&) {
        // A field that cannot be read: keep what the driver said.
    }
    SQLFreeHandle(SQL_HANDLE_STMT, ask);
}

// Runs a text on a fresh statement handle and drops its results. A failure names
// firstIndex plus the number of statements that succeeded before it.
void RunText(SQLHDBC dbc, std::string_view sql, std::size_t firstIndex) {
    Statement stmt(dbc);
    SQLRETURN rc = SQLExecDirect(stmt.get(),
                                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                 static_cast<SQLINTEGER>(sql.size()));
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        Throw(SQL_HANDLE_STMT, stmt.get(), "SQLExecDirect", firstIndex);
    for (std::size_t index = firstIndex + 1;; ++index) {
        rc = SQLMoreResults(stmt.get());
        if (rc == SQL_NO_DATA) return;
        if (SQL_SUCCEEDED(rc)) continue;
        Diagnostics diag = ReadDiagnostics(SQL_HANDLE_STMT, stmt.get());
        if (diag.text.empty()) {
            diag.sqlState = "HY000";
            diag.text = "[HY000] SQLMoreResults failed without diagnostics";
        }
        if (diag.sqlState == "HY000" && diag.nativeError == 0) {
            SQLFreeStmt(stmt.get(), SQL_CLOSE);
            RecoverBatchDiagnostics(dbc, diag);
        }
        throw Error(diag.text, diag.sqlState, diag.nativeError, index);
    }
}

}  // namespace

Command::Command(Connection& connection) : connection_(connection) {}

Command::~Command() = default;

void Command::Execute(std::string_view sql) {
    const SQLHDBC dbc = connection_.impl().Require();
    const std::vector<StatementText> statements = SplitStatements(sql);
    if (statements.empty()) return;
    if (statements.size() == 1) {
        RunText(dbc, statements.front().text, 0);
        return;
    }
    if (std::none_of(statements.begin(), statements.end(), ReturnsRows)) {
        // One round trip. Parts without a statement are left out so that the server's
        // results line up with the statements; the line break ends a comment at a part's end.
        std::string text;
        for (const StatementText& s : statements) {
            if (!text.empty()) text += "\n;";
            text += s.text;
        }
        RunText(dbc, text, 0);
        return;
    }
    for (std::size_t i = 0; i < statements.size(); ++i) RunText(dbc, statements[i].text, i);
}

// ---------------------------------------------------------------------------------------
// DataSet

DataSet::DataSet(Connection& connection) : connection_(connection) {}

DataSet::~DataSet() = default;

void DataSet::Open(std::string_view sql) {
    Close();
    const SQLHDBC dbc = connection_.impl().Require();
    Statement stmt(dbc);
    SQLRETURN rc = SQLExecDirect(stmt.get(),
                                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                 static_cast<SQLINTEGER>(sql.size()));
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Throw(SQL_HANDLE_STMT, stmt.get(), "SQLExecDirect");

    // The rows are those of the first result that has columns.
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    bool moreResults = true;
    for (;;) {
        SQLSMALLINT count = 0;
        if (!SQL_SUCCEEDED(SQLNumResultCols(stmt.get(), &count)))
            Throw(SQL_HANDLE_STMT, stmt.get(), "SQLNumResultCols");
        if (count > 0) {
            std::vector<bool> binary;
            for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(count); ++c) {
                std::vector<SQLCHAR> name(256);
                SQLSMALLINT nameLength = 0;
                SQLSMALLINT type = 0;
                SQLULEN size = 0;
                SQLSMALLINT digits = 0;
                SQLSMALLINT nullable = 0;
                rc = SQLDescribeCol(stmt.get(), c, name.data(),
                                    static_cast<SQLSMALLINT>(name.size()), &nameLength, &type,
                                    &size, &digits, &nullable);
                if (SQL_SUCCEEDED(rc) && nameLength >= static_cast<SQLSMALLINT>(name.size())) {
                    name.resize(static_cast<std::size_t>(nameLength) + 1);
                    rc = SQLDescribeCol(stmt.get(), c, name.data(),
                                        static_cast<SQLSMALLINT>(name.size()), &nameLength,
                                        &type, &size, &digits, &nullable);
                }
                if (!SQL_SUCCEEDED(rc)) Throw(SQL_HANDLE_STMT, stmt.get(), "SQLDescribeCol");
                columns.emplace_back(reinterpret_cast<const char*>(name.data()));
                binary.push_back(type == SQL_BINARY || type == SQL_VARBINARY ||
                                 type == SQL_LONGVARBINARY);
            }
            for (;;) {
                rc = SQLFetch(stmt.get());
                if (rc == SQL_NO_DATA) break;
                if (!SQL_SUCCEEDED(rc)) Throw(SQL_HANDLE_STMT, stmt.get(), "SQLFetch");
                std::vector<std::optional<std::string>> row;
                row.reserve(binary.size());
                for (std::size_t c = 0; c < binary.size(); ++c)
                    row.push_back(
                        ReadField(stmt.get(), static_cast<SQLUSMALLINT>(c + 1), binary[c]));
                rows.push_back(std::move(row));
            }
            break;
        }
        rc = SQLMoreResults(stmt.get());
        if (rc == SQL_NO_DATA) {
            moreResults = false;
            break;
        }
        if (!SQL_SUCCEEDED(rc)) Throw(SQL_HANDLE_STMT, stmt.get(), "SQLMoreResults");
    }
    // Read past whatever follows, so that a failure there is not lost.
    while (moreResults) {
        rc = SQLMoreResults(stmt.get());
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) Throw(SQL_HANDLE_STMT, stmt.get(), "SQLMoreResults");
    }
    columns_ = std::move(columns);
    rows_ = std::move(rows);
    row_ = 0;
    active_ = true;
}

void DataSet::Close() {
    active_ = false;
    columns_.clear();
    rows_.clear();
    row_ = 0;
}

const std::optional<std::string>& DataSet::Field(std::size_t index) const {
    if (row_ >= rows_.size()) throw std::out_of_range("DataSet: no current row");
    if (index >= columns_.size())
        throw std::out_of_range("DataSet: no field " + std::to_string(index));
    return rows_[row_][index];
}

const std::optional<std::string>& DataSet::Field(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (EqualsNoCase(columns_[i], name)) return Field(i);
    throw std::out_of_range("DataSet: no field named " + std::string(name));
}

}  // namespace zabrn::odbc
