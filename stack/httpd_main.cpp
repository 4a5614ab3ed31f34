// apache/bin/httpd: registers and controls the installation's web server under systemd.
//   httpd -k install -n NAME     check ../conf/httpd.conf and register the unit NAME
//   httpd -k uninstall -n NAME   remove the unit NAME
//   httpd -k start -n NAME       start it and wait until it serves
//   httpd -k stop -n NAME        stop it and wait until it has stopped
#include <iostream>

#include "apache.h"
#include "stack.h"

namespace {

int Run(const std::vector<std::string>& args) {
    using namespace zabrn::stack;
    std::string action, name;
    bool valid = args.size() == 4;
    for (std::size_t i = 0; valid && i < args.size(); i += 2) {
        if (args[i] == "-k")
            action = args[i + 1];
        else if (args[i] == "-n")
            name = args[i + 1];
        else
            valid = false;
    }
    if (valid && action == "install") {
        InstallWebServer(name, AppRoot());
        std::cout << "Service \"" << name << "\" installed" << std::endl;
        return 0;
    }
    if (valid && action == "uninstall") {
        RemoveUnit(name);
        std::cout << "Service \"" << name << "\" removed" << std::endl;
        return 0;
    }
    if (valid && action == "start") {
        StartWebServer(name, AppRoot());
        return 0;
    }
    if (valid && action == "stop") {
        StopService(name);
        return 0;
    }
    std::cerr << "usage: httpd -k install|uninstall|start|stop -n NAME" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) { return zabrn::stack::Main("httpd", argc, argv, Run); }
