// mysql/bin/mysqld: registers the installation's MariaDB server with systemd.
//   mysqld --install NAME   set up the data folder of ../my.ini and the unit NAME
//   mysqld --remove NAME    remove the unit NAME (the data folder stays)
#include <iostream>

#include "mariadb.h"
#include "stack.h"

namespace {

int Run(const std::vector<std::string>& args) {
    using namespace zabrn::stack;
    if (args.size() == 2 && args[0] == "--install") {
        InstallServer(args[1], AppRoot());
        std::cout << "Service \"" << args[1] << "\" installed" << std::endl;
        return 0;
    }
    if (args.size() == 2 && args[0] == "--remove") {
        RemoveUnit(args[1]);
        std::cout << "Service \"" << args[1] << "\" removed" << std::endl;
        return 0;
    }
    std::cerr << "usage: mysqld --install NAME | --remove NAME" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) { return zabrn::stack::Main("mysqld", argc, argv, Run); }
