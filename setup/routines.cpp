/*
 * Implements the setup wizard's installation routines on top of POSIX calls, Qt's QProcess,
 * unixODBC's installer API and the project's ini, odbc and systemd helpers. Files are read and
 * written through raw descriptors owned by Fd, and failed opens and writes become FileError
 * through FileFailure. Command lines pass through QuoteIfSpaced and SplitCommandLine both when
 * RunAndWait starts a program and when IsServiceNameFree checks that a name survives that trip.
 * ApplyConfig reads a template, substitutes placeholders (PHP-escaped for .php targets) and sets
 * the target's access before writing, while CreateOdbcDataSource checks its connection values
 * before touching odbc.ini.
 */
#include "routines.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <odbcinst.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <fstream>
#include <iostream>

#include "ini.h"
#include "odbc/odbc.h"
#include "statements.h"
#include "strlist.h"
#include "systemd/unitfiles.h"

namespace zabrn::setup {
namespace {

// A file descriptor closed with its owner.
class Fd {
public:
    // Takes ownership of the descriptor; a negative value from a failed open or socket call is
    // kept so ok() reports it and the destructor skips close.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that exactly one owner closes the descriptor; a copy would close it a
    // second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// The reason of a failed open or write of path, in the words the installation log shows.
FileError FileFailure(const std::string& path, int error) {
    std::string reason;
    // A missing file and a bad path both give ENOENT, so the parent folder decides. With /etc
    // present, "/etc/x.conf" gives "File not found", while "/nope/x.conf" gives "Invalid
    // filename". A parent that cannot be examined counts as not a folder.
    if (error == ENOENT || error == ENOTDIR) {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        std::error_code ec;
        reason = (parent.empty() || std::filesystem::is_directory(parent, ec)) ? "File not found" : "Invalid filename";
    } else if (error == EACCES || error == EPERM || error == EROFS) {
        reason = "File access denied";
    } else {
        // Any other error keeps the system's own text, for example for ENOSPC or EISDIR.
        reason = std::strerror(error);
    }
    return FileError(reason + ": " + path);
}

std::string ReadWholeFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of the programs that this process starts.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) throw FileFailure(path, errno);
    std::string text;
    std::array<char, 65536> buffer{};
    // Reads 64 KiB at a time until read returns 0 at end of file; an interrupted read is retried
    // rather than reported.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileFailure(path, errno);
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

// write may accept only part of the text, so the written prefix is dropped and the rest is sent
// again until nothing is left.
void WriteAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileFailure(path, errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Builds the result in a separate string, and from moves past each match, so text inserted by
// value is never searched again. Example: "a%x%b" with "%x%" and "1" appends "a1", sets from to 4,
// then appends "b", giving "a1b".
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
        out.append(text, from, at - from);
        out.append(value);
    }
    // A match always moves from past the placeholder, so from is still 0 only when nothing
    // matched; the text then stays as it was without a copy.
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// How many lines of a failing program's standard error its account of the failure keeps.
constexpr std::size_t kFailureLines = 20;

// The last lines of text, at most count, each ending in a line feed; trailing blanks and
// empty lines left out.
std::string LastLines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(from, end - from);
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        from = end + 1;
    }
    std::string out;
    // Starts count lines before the end. Example: 25 kept lines with count 20 begin at index 5;
    // with 3 lines it begins at 0.
    for (std::size_t k = lines.size() > count ? lines.size() - count : 0; k < lines.size(); ++k)
        out.append(lines[k]).append("\n");
    return out;
}

// The folders whose unit files name the system's services.
std::vector<std::filesystem::path> ServiceUnitFolders() {
    std::vector<std::filesystem::path> folders{systemd::UnitFolder()};
    // The distribution folders are searched only when the variable is unset, and they come after
    // the layer's own unit folder.
    if (std::getenv("ZABRN_SYSTEMD_UNIT_DIR") == nullptr)
        for (const char* folder : {"/run/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                   "/lib/systemd/system"})
            folders.emplace_back(folder);
    return folders;
}

// True when the word, put on a started program's command line as the installation run puts
// a service name there (QuoteIfSpaced), reaches the program as that one word, as it was:
// the line is split as RunAndWait splits it, and the word goes through the same text
// conversion (which takes UTF-8 only). A control character is not carried either: the
// programs write the name into a unit file, whose lines it would break.
bool CommandLineCarries(std::string_view word) {
    // Rejects C0 control characters and DEL before any quoting is tried.
    if (std::any_of(word.begin(), word.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        }))
        return false;
    // The leading empty quoted word takes the program's place, as the quoted exe does in
    // RunAndWait, so the name is split by the argument rules. Example: `a b\` quotes to `"a b\"`,
    // whose backslash turns the closing quote into a literal one, so the word comes back as `a b"`
    // and the result is false.
    const std::vector<std::string> words = SplitCommandLine("\"\" " + QuoteIfSpaced(word));
    // Converting through QString and back replaces bytes that are not valid UTF-8, so such a name
    // no longer compares equal.
    return words.size() == 2 && words[1] == word && QString::fromStdString(words[1]).toStdString() == words[1];
}

// The name under which odbcinst.ini registers MariaDB Connector/ODBC.
std::string MariaDbDriverName(const std::filesystem::path& odbcinstIni) {
    // Returns the first section, in the loaded file's order, whose name contains "mariadb" or
    // whose Driver file name starts with "libmaodbc", both compared in lower case.
    const IniFile drivers = IniFile::Load(odbcinstIni);
    for (const IniFile::Section& section : drivers.Sections()) {
        std::string name = section.name;
        LowerAsciiInPlace(name);
        std::string library = std::filesystem::path(drivers.ReadString(section.name, "Driver", "")).filename();
        LowerAsciiInPlace(library);
        if (name.find("mariadb") != std::string::npos || library.starts_with("libmaodbc")) return section.name;
    }
    throw std::runtime_error("The MariaDB ODBC driver is not registered in " + odbcinstIni.string() +
                             " (is odbc-mariadb installed?)");
}

}  // namespace

bool IsPortFree(int port, const std::string& address) {
    // Rejects an out-of-range port before any socket is made.
    if (port < 1 || port > 65535) return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes only dotted IPv4 text, so a host name or an IPv6 address gives false.
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return false;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return false;
    // Bound as the servers bind (MariaDB and Apache set address reuse): connections that a
    // stopped server left in TIME_WAIT do not hold the port, a listener still does.
    const int on = 1;
    // Each step short-circuits on failure, and the Fd closes the socket on every return, which
    // frees the port again at once.
    return ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
           ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
           ::listen(fd.get(), 1) == 0;
}

bool IsServiceNameFree(std::string_view name) {
    // An empty name also fails here: the line `"" ` splits into the program word alone, so
    // CommandLineCarries finds no second word.
    if (name.find('"') != std::string_view::npos || !CommandLineCarries(name)) return false;
    const std::string unit = systemd::ServiceUnitName(name);
    if (unit.size() > systemd::kLongestUnitName) return false;
    for (const std::filesystem::path& folder : ServiceUnitFolders()) {
        std::error_code ec;
        // A folder that is missing or unreadable sets ec and is skipped; an error partway through
        // a listing ends the search of that folder only.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (EqualsIgnoreCase(it->path().filename().string(), unit)) return false;
    }
    return true;
}

void AddLocalAddresses(std::vector<std::string>& items) {
    // Turns each IPv4 socket address into dotted text and appends it only when it is not already
    // present, using a linear search.
    const auto add = [&items](const sockaddr* address) {
        std::array<char, INET_ADDRSTRLEN> text{};
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) return;
        if (std::find(items.begin(), items.end(), text.data()) == items.end()) items.emplace_back(text.data());
    };
    std::array<char, 256> host{};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // One byte is held back from gethostname, and the zero-filled buffer keeps it zero, so the
    // name stays terminated even when it is truncated.
    if (::gethostname(host.data(), host.size() - 1) == 0 && ::getaddrinfo(host.data(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) add(a->ai_addr);
        ::freeaddrinfo(found);
    }
    // The host name often resolves to a loopback address alone (Debian's /etc/hosts): the
    // interfaces' own addresses are the ones other machines reach.
    ifaddrs* interfaces = nullptr;
    // If the interfaces cannot be listed, the host-name addresses already added remain.
    if (::getifaddrs(&interfaces) != 0) return;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next)
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) add(i->ifa_addr);
    ::freeifaddrs(interfaces);
}

void ListFiles(const std::string& dir, std::vector<std::string>& list) {
    // A folder that cannot be opened adds nothing.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is listed, while links to
        // folders and broken links are not.
        if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) list.push_back(name);
    }
    ::closedir(d);
}

std::string QuoteIfSpaced(std::string_view s) {
    // Only a space triggers quoting; a tab or a quote inside the text is left as it is.
    if (s.find(' ') == std::string_view::npos) return std::string(s);
    return "\"" + std::string(s) + "\"";
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    // Checks the bounds first, so asking at the end of the line answers false and ends each word.
    const auto blank = [&](std::size_t at) { return at < line.size() && (line[at] == ' ' || line[at] == '\t'); };

    // The program: to the closing quote, or to the first blank; no backslash rules.
    std::string program;
    // Without a closing quote, the program word runs to the end of the line.
    if (i < line.size() && line[i] == '"') {
        const std::size_t close = line.find('"', i + 1);
        program = std::string(line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
        i = close == std::string_view::npos ? line.size() : close + 1;
    }
    while (i < line.size() && !blank(i)) program += line[i++];
    words.push_back(std::move(program));

    for (;;) {
        while (blank(i)) ++i;
        if (i >= line.size()) break;
        std::string word;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(i))) {
            if (line[i] == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    // Example: three backslashes then a quote give one backslash and a literal
                    // quote; two give one backslash, and the quote then opens or closes a quoted
                    // run.
                    word.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(n, '\\');
                }
            } else if (line[i] == '"') {
                // Outside a quoted run, `""` toggles twice and adds nothing, so it yields an empty
                // word.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += line[i++];
            }
        }
        // Empty words are kept, so `""` becomes an empty argument.
        words.push_back(std::move(word));
    }
    return words;
}

ProgramEnd RunAndWait(const std::string& exe, const std::string& params, const std::string& input) {
    // The exe is quoted so that a path with spaces stays one word, and it is split together with
    // params exactly as CommandLineCarries assumes.
    const std::vector<std::string> words = SplitCommandLine("\"" + exe + "\" " + params);
    // Messages name only the program's file name, for example "mysqld".
    const std::string name = std::filesystem::path(words.front()).filename().string();
    QStringList arguments;
    for (std::size_t k = 1; k < words.size(); ++k) arguments << QString::fromStdString(words[k]);
    QProcess process;
    process.setProgram(QString::fromStdString(words.front()));
    process.setArguments(arguments);
    process.setWorkingDirectory(QString::fromStdString(std::filesystem::path(exe).parent_path().string()));
    // Standard output goes straight to this process's output, while standard error stays captured
    // so that its last lines can explain a failure.
    process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.start();
    // -1 means no time limit for the start, nor for the end below.
    if (!process.waitForStarted(-1))
        return {false, name + " could not be started: " + process.errorString().toStdString()};
    if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
    // Closing the write channel gives the program end of file, so a program that reads standard
    // input to its end finishes.
    process.closeWriteChannel();  // after the input is written
    process.waitForFinished(-1);
    const std::string errors = process.readAllStandardError().toStdString();
    // Standard error is shown only after the program has ended, all at once.
    std::cerr << errors << std::flush;
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {true, {}};
    // started stays true because the program ran; the failure text is the last 20 lines of
    // standard error followed by how it ended.
    return {true, LastLines(errors, kFailureLines) +
                      (process.exitStatus() == QProcess::NormalExit
                           ? name + " ended with exit status " + std::to_string(process.exitCode())
                           : name + " was ended by a signal")};
}

std::filesystem::path SystemOdbcIni() {
    const char* folder = std::getenv("ODBCSYSINI");
    // An empty ODBCSYSINI counts as unset.
    return std::filesystem::path(folder != nullptr && *folder ? folder : "/etc") / "odbc.ini";
}

std::string OdbcIniCannotHold(std::string_view key, std::string_view value) {
    // unixODBC reads a line into 1000 bytes, its end included.
    constexpr std::size_t kLongestLine = 999;
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    if (!value.empty() && (space(value.front()) || space(value.back()))) return "begins or ends with a blank";
    // The set is given with its length of 2 so that the zero byte is part of it; as a plain C
    // string it would stop at that byte.
    if (value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return "holds a line break or a zero byte";
    // A line is key, '=' and value. Example: for "PWD" the limit is 999 - 3 - 1 = 995 bytes of
    // value.
    if (key.size() + 1 + value.size() > kLongestLine)
        return "is longer than " + std::to_string(kLongestLine - key.size() - 1) + " bytes";
    return {};
}

void CreateOdbcDataSource(const std::string& name, const std::string& server, const std::string& user,
                          const std::string& password, const std::string& database, const std::string& port,
                          const std::string& socket) {
    const std::string file = SystemOdbcIni().string();
    // The pairs hold references to the arguments, and every value is checked before the driver
    // lookup or any write; the data source name itself is not checked here.
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"DATABASE", database},
                                     {"PORT", port}, {"PWD", password}, {"SERVER", server}, {"UID", user},
                                     {"SOCKET", socket}}) {
        const std::string problem = OdbcIniCannotHold(key, value);
        if (!problem.empty())
            throw std::runtime_error("Cannot write the ODBC data source " + name + ": its " + key + " " + problem +
                                     ", which " + file + " cannot keep exactly");
    }
    // The driver is looked up before odbc.ini is opened, so a missing registration leaves that
    // file untouched.
    const std::string driver = MariaDbDriverName(SystemOdbcIni().parent_path() / "odbcinst.ini");

    // The file holds the password: it is made owner-only before anything is written into
    // it, and the writes below keep its mode.
    {
        // O_CREAT gives a new file mode 0600, and fchmod also narrows an existing file; there is
        // no O_TRUNC, so the current contents stay for the installer to edit. The descriptor
        // closes at the end of the block, before the installer writes.
        Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!fd.ok() || ::fchmod(fd.get(), 0600) != 0)
            throw std::runtime_error("Cannot write the ODBC data source " + name + ": " + FileFailure(file, errno).what());
    }
    // unixODBC's installer writes the file, and forgets what it had read of it before, so
    // the next connection through the data source sees the new definition.
    const auto write = [&](const char* section, const char* key, const char* value) {
        if (SQLWritePrivateProfileString(section, key, value, file.c_str())) return;
        DWORD code = 0;
        std::array<char, 512> message{};
        WORD length = 0;
        // Reads the first installer error record; when it carries no text, the numeric code is
        // reported instead.
        SQLInstallerError(1, &code, message.data(), static_cast<WORD>(message.size()), &length);
        throw std::runtime_error("Cannot write the ODBC data source " + name + " in " + file + ": " +
                                 (message[0] != '\0' ? message.data() : "error " + std::to_string(code)));
    };
    write(name.c_str(), nullptr, nullptr);  // the whole earlier definition goes
    write(name.c_str(), "Driver", driver.c_str());
    if (!database.empty()) write(name.c_str(), "DATABASE", database.c_str());
    if (!port.empty()) write(name.c_str(), "PORT", port.c_str());
    write(name.c_str(), "PWD", password.c_str());
    write(name.c_str(), "SERVER", server.c_str());
    write(name.c_str(), "UID", user.c_str());
    if (!socket.empty()) write(name.c_str(), "SOCKET", socket.c_str());
    // Whatever the locale and the driver's own choice, names and passwords outside ASCII
    // reach the server as they were typed.
    write(name.c_str(), "CHARSET", "utf8mb4");
    // Lists the name in [ODBC Data Sources] with the same driver name used for its Driver key.
    write("ODBC Data Sources", name.c_str(), driver.c_str());
}

std::vector<std::string> ReadSqlScript(const std::string& fileName) {
    const std::string text = ReadWholeFile(fileName);
    std::vector<std::string> statements;
    std::string pending;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = TrimControl(std::string_view(text).substr(from, end - from));
        from = end + 1;
        // Only a line that begins with "--" once trimmed is skipped; a comment after code on the
        // same line stays in the statement.
        if (line.empty() || line.starts_with("--")) continue;
        if (!pending.empty()) pending += ' ';
        pending += line;
        // Example: "SELECT 1" and "  FROM t;" join into "SELECT 1 FROM t;", and pending is emptied
        // for the next statement.
        if (line.back() == ';') statements.push_back(std::exchange(pending, {}));
    }
    return statements;
}

void ExecuteSqlScript(odbc::Connection& connection, const std::string& connectionString,
                      const std::vector<std::string>& statements,
                      const std::function<void(const std::string&)>& showFailure) {
    for (const std::string& statement : statements) {
        try {
            // The connection is reopened before any statement whenever it is closed, so a failure
            // that closes it does not stop later statements; a failed open is reported like a
            // failed statement.
            if (!connection.IsOpen()) connection.Open(connectionString);
            odbc::Command(connection).Execute(statement);
        } catch (const std::exception& e) {
            showFailure(statement + "\n" + e.what());
        }
    }
}

void ApplyConfig(const TemplateValues& values, const std::string& fileName, const FileAccess& access) {
    // The template is named by the target's last path part. Example: appRoot "/opt/app/" and
    // "/opt/app/etc/config.php" give "/opt/app/default/config.php".
    const std::size_t slash = fileName.rfind('/');
    const std::string templatePath =
        values.appRoot + "default/" + (slash == std::string::npos ? fileName : fileName.substr(slash + 1));
    std::string text = ReadWholeFile(templatePath);
    const std::pair<std::string_view, const std::string&> replacements[] = {
        {"%app%", values.appRoot},         {"%mysql_db%", values.dbName},     {"%mysql_host%", values.dbHost},
        {"%mysql_pass%", values.dbPass},   {"%mysql_port%", values.dbPort},   {"%mysql_user%", values.dbUser},
        {"%httpd_port%", values.httpPort}, {"%httpd_host%", values.httpHost},
    };
    // The PHP test is case-sensitive, so ".PHP" gets raw values.
    const bool php = fileName.ends_with(".php");
    for (const auto& [placeholder, value] : replacements)
        ReplaceAll(text, placeholder, php ? PhpQuoted(value) : value);
    // A new file starts with at most the owner's bits of the mode, so no other user can read it
    // before fchmod runs; O_TRUNC empties an existing target.
    Fd fd(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, access.mode & 0600));
    if (!fd.ok()) throw FileFailure(fileName, errno);
    // A group that cannot be given leaves the file to its owner alone.
    mode_t mode = static_cast<mode_t>(access.mode);
    // Passing -1 as the owner leaves the owner unchanged. If the group cannot be set, the mode is
    // cut to the owner's bits: 0640 becomes 0600.
    if (access.group >= 0 && ::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0)
        mode &= 0700;
    // fchmod sets the exact mode whatever the umask applied at creation, and it runs before any
    // byte is written.
    if (::fchmod(fd.get(), mode) != 0) throw FileFailure(fileName, errno);
    WriteAll(fd.get(), text, fileName);
}

std::string PhpQuoted(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '%') {
            // Example: "50%" becomes "50'.'%'.'", so a value such as "%app%" can never form a
            // placeholder for a later replacement.
            out += "'.'%'.'";
            continue;
        }
        // Example: a'b becomes a\'b, and a backslash becomes two.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

std::string TcpHost(std::string_view host) {
    return host.empty() || EqualsIgnoreCase(host, "localhost") ? std::string("127.0.0.1") : std::string(host);
}

// Example: a`b becomes `a``b`.
std::string SqlName(std::string_view name) {
    std::string out = "`";
    for (const char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + '`';
}

std::string SqlString(std::string_view text) {
    std::string out;
    AppendSqlString(out, text);
    return out;
}

namespace {

// The database name as a GRANT's database pattern that matches that one database alone:
// there "_" matches any character, "%" any text, and a backslash makes the next character
// stand for itself.
std::string LiteralDatabasePattern(std::string_view name) {
    // Example: "my_db" becomes "my\_db", so the grant does not also cover "myxdb".
    std::string out;
    for (const char c : name) {
        if (c == '_' || c == '%' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> SecurityStatements(const std::string& user, const std::string& password,
                                            const std::string& database, const std::string& rootPassword) {
    // The user goes in as a string literal and the host is fixed to 'localhost'.
    const std::string account = SqlString(user) + "@'localhost'";
    // The account is created first so that the grants that follow find it; the root password is
    // set last.
    return {
        "CREATE USER " + account + " IDENTIFIED BY " + SqlString(password) + ";",
        "GRANT USAGE ON * . * TO " + account + " IDENTIFIED BY " + SqlString(password) +
            " WITH MAX_QUERIES_PER_HOUR 0 MAX_CONNECTIONS_PER_HOUR 0 MAX_UPDATES_PER_HOUR 0 MAX_USER_CONNECTIONS 0 ;",
        "GRANT ALL PRIVILEGES ON " + SqlName(LiteralDatabasePattern(database)) + " . * TO " + account + ";",
        "SET PASSWORD FOR root@localhost = PASSWORD(" + SqlString(rootPassword) + ");",
    };
}

void AddServiceDependency(const std::string& service, const std::string& dependency,
                          const systemd::ConnectManager& connect) {
    // The drop-in folder is "<service unit>.d" in the layer's unit folder; create_directories does
    // nothing when it exists and throws when it cannot be made.
    const std::filesystem::path folder = systemd::UnitFolder() / (systemd::ServiceUnitName(service) + ".d");
    std::filesystem::create_directories(folder);
    const std::string unit = systemd::ServiceUnitName(dependency);
    systemd::WriteUnitFile(folder, "database.conf",
                           "# Written by the setup wizard: the database that this service writes into.\n"
                           "[Unit]\nAfter=" + unit + "\nRequires=" + unit + "\n");
    // The reload comes after the drop-in is written, so the service manager picks up the new
    // After= and Requires= lines.
    connect()->Reload();
}

}  // namespace zabrn::setup
