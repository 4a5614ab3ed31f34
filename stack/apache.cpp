#include "apache.h"

#include <sstream>
#include <system_error>

#include "stack.h"
#include "strlist.h"
#include "systemd/unitfiles.h"

namespace zabrn::stack {

namespace fs = std::filesystem;

std::string WebUnitText(std::string_view serviceName, const fs::path& apache, const fs::path& conf) {
    return "[Unit]\n"
           "Description=Zabrin's web server (" + std::string(serviceName) + ")\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + systemd::ExecPath(apache.string()) + " -f " + systemd::ExecPath(conf.string()) +
           " -DFOREGROUND\n"
           // The main process takes its workers along.
           "KillMode=mixed\n"
           "Restart=on-abort\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

void InstallWebServer(std::string_view serviceName, const fs::path& appRoot) {
    const fs::path conf = appRoot / "apache" / "conf" / "httpd.conf";
    const std::string unit = UnitName(serviceName);
    if (!fs::is_regular_file(conf))
        throw Failure(conf.string() + " is missing: the setup wizard renders it from default/httpd.conf");
    const fs::path apache = FindProgram({"apache2", "httpd"}, "apache2");
    std::error_code error;
    fs::create_directories(appRoot / "apache" / "logs", error);
    if (error) throw Failure("cannot create " + (appRoot / "apache" / "logs").string() + ": " + error.message());
    RunProgram(apache, {"-t", "-f", conf.string()});
    InstallUnit(serviceName, WebUnitText(serviceName, apache, conf));
}

Endpoint ListenEndpoint(std::string_view conf) {
    std::istringstream lines{std::string(conf)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string directive, address;
        if (!(words >> directive >> address) || !EqualsIgnoreCase(directive, "Listen")) continue;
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
    return {};
}

}  // namespace zabrn::stack
