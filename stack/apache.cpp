#include "apache.h"

#include <QTcpSocket>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "stack.h"
#include "strlist.h"
#include "systemd/unitfiles.h"

namespace zabrn::stack {

namespace fs = std::filesystem;

namespace {

// The description of the web server's units, before the service's name.
constexpr std::string_view kWebKind = "Zabrin's web server";

}  // namespace

std::string WebUnitText(std::string_view serviceName, const fs::path& apache, const fs::path& conf) {
    return ServiceUnitText(kWebKind, serviceName,
                           "Type=simple\n"
                           "ExecStart=" + systemd::ExecPath(apache.string()) + " -f " +
                               systemd::ExecPath(conf.string()) + " -DFOREGROUND\n"
                           // The main process takes its workers along.
                           "KillMode=mixed\n");
}

namespace {

fs::path ConfPath(const fs::path& appRoot) { return appRoot / "apache" / "conf" / "httpd.conf"; }

std::string ReadConf(const fs::path& conf) {
    std::ifstream file(conf, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The web interface's settings hold the database password: readable by root and by the
// group that the web server answers as (Group of httpd.conf), by nobody else. Only root
// can give a file to a group; a conf without Group leaves the file as it is.
void ShareSettingsWithWebServer(const fs::path& settings, std::string_view conf) {
    const std::string name = Directive(conf, "Group");
    if (::geteuid() != 0 || name.empty() || !fs::exists(settings)) return;
    gid_t gid = 0;
    if (name.starts_with('#')) {
        gid = static_cast<gid_t>(std::stoul(name.substr(1)));
    } else if (const group* entry = ::getgrnam(name.c_str())) {
        gid = entry->gr_gid;
    } else {
        throw Failure("there is no group " + name + " (Group of httpd.conf)");
    }
    if (::chown(settings.c_str(), 0, gid) != 0 || ::chmod(settings.c_str(), 0640) != 0)
        throw Failure("cannot give " + settings.string() + " to the web server: " + std::strerror(errno));
}

// The pid file of a configuration as Apache itself reads it (a relative name under
// ServerRoot, Apache's own default when none is given). Checks the configuration on the
// way: throws Failure with Apache's message when it is not valid.
fs::path PidFile(const fs::path& apache, const fs::path& conf) {
    constexpr std::string_view key = "PidFile: \"";
    std::istringstream lines(RunProgram(apache, {"-t", "-D", "DUMP_RUN_CFG", "-f", conf.string()}));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key) && line.ends_with('"')) return line.substr(key.size(), line.size() - key.size() - 1);
    throw Failure("Apache names no pid file for " + conf.string());
}

}  // namespace

void InstallWebServer(std::string_view serviceName, const fs::path& appRoot) {
    const fs::path conf = ConfPath(appRoot);
    UnitName(serviceName);  // an empty name is refused before anything is done
    if (!fs::is_regular_file(conf))
        throw Failure(conf.string() + " is missing: the setup wizard renders it from default/httpd.conf");
    const fs::path apache = FindProgram({"apache2", "httpd"}, "apache2");
    const std::string unit = WebUnitText(serviceName, apache, conf);
    RefuseOtherService(serviceName, unit);
    std::error_code error;
    fs::create_directories(appRoot / "apache" / "logs", error);
    if (error) throw Failure("cannot create " + (appRoot / "apache" / "logs").string() + ": " + error.message());
    // A second server with the same pid file would take the first one's for its own.
    RefuseSharedFile(kWebKind, serviceName, PidFile(apache, conf), "pid file", "httpd -k uninstall -n",
                     [&apache](const std::vector<std::string>& command) {
                         const auto f = std::find(command.begin(), command.end(), "-f");
                         if (f == command.end() || f + 1 == command.end()) return fs::path();
                         try {
                             return PidFile(apache, *(f + 1));
                         } catch (const Failure&) {
                             return fs::path();  // its configuration is gone or broken: it runs no server
                         }
                     });
    ShareSettingsWithWebServer(appRoot / "zbwu" / "config.php", ReadConf(conf));
    InstallUnit(serviceName, unit);
}

void StartWebServer(std::string_view serviceName, const fs::path& appRoot) {
    StartService(serviceName);
    // systemd counts Apache as running once it has started it: wait until it serves.
    const Endpoint endpoint = ListenEndpoint(ReadConf(ConfPath(appRoot)));
    if (endpoint.port == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        QTcpSocket socket;
        socket.connectToHost(QString::fromStdString(endpoint.host), static_cast<quint16>(endpoint.port));
        if (socket.waitForConnected(1000)) return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw Failure("the web server does not answer on " + endpoint.host + ":" + std::to_string(endpoint.port) +
                          ": " + socket.errorString().toStdString());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string Directive(std::string_view conf, std::string_view name) {
    std::istringstream lines{std::string(conf)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string directive, argument;
        if (words >> directive >> argument && EqualsIgnoreCase(directive, name)) return argument;
    }
    return {};
}

Endpoint ListenEndpoint(std::string_view conf) {
    const std::string address = Directive(conf, "Listen");
    if (address.empty()) return {};
    Endpoint endpoint{"127.0.0.1", 0};
    std::string port = address;
    if (const auto colon = address.rfind(':'); colon != std::string::npos) {
        std::string host = address.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host == "::") host = "::1";
        if (!host.empty() && host != "*" && host != "0.0.0.0") endpoint.host = host;
        port = address.substr(colon + 1);
    }
    try {
        endpoint.port = std::stoi(port);
    } catch (const std::exception&) {
        throw Failure("Listen " + address + ": no port");
    }
    return endpoint;
}

}  // namespace zabrn::stack
