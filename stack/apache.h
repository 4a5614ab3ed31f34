// The installation's web server: Debian's Apache with PHP, run from the rendered
// apache/conf/httpd.conf as a systemd unit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zabrn::stack {

// The unit that runs Apache in the foreground with conf.
std::string WebUnitText(std::string_view serviceName, const std::filesystem::path& apache,
                        const std::filesystem::path& conf);

// httpd -k install -n NAME: makes the log folder, checks appRoot/apache/conf/httpd.conf
// with Apache itself, refuses it when a web server of another service of this program
// uses its pid file, lets the web server's group read appRoot/zbwu/config.php (and nobody
// else) and registers the unit NAME. Throws Failure.
void InstallWebServer(std::string_view serviceName, const std::filesystem::path& appRoot);

// httpd -k start -n NAME: starts the unit NAME and waits until the server of
// appRoot/apache/conf/httpd.conf accepts connections. Throws Failure.
void StartWebServer(std::string_view serviceName, const std::filesystem::path& appRoot);

// The first argument of the first line of an Apache configuration that gives the
// directive (matched without regard to case); empty when no line does.
std::string Directive(std::string_view conf, std::string_view name);

// Where to reach the server of a configuration: the address and port of its first Listen
// line, an address that means every interface ("0.0.0.0", "*", none) as the loopback
// address. Port 0 when there is no Listen line.
struct Endpoint {
    std::string host;
    int port = 0;
};
Endpoint ListenEndpoint(std::string_view conf);

}  // namespace zabrn::stack
