// mysql/bin/mysql: Debian's MariaDB client, aimed at the installation's server: the
// [client] settings of ../my.ini apply, and "localhost" is that server's socket.
// Statements come with -e or on standard input, as the client takes them.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "mariadb.h"
#include "stack.h"

int main(int argc, char** argv) {
    using namespace zabrn::stack;
    try {
        const std::filesystem::path myIni = AppRoot() / "mysql" / "my.ini";
        const std::filesystem::path client = FindProgram({"mariadb", "mysql"}, "mariadb-client");
        const std::vector<std::string> args = ClientArguments(
            std::vector<std::string>(argv + 1, argv + argc),
            std::filesystem::is_regular_file(myIni) ? myIni : std::filesystem::path());
        std::vector<char*> clientArgv{const_cast<char*>(client.c_str())};
        for (const std::string& arg : args) clientArgv.push_back(const_cast<char*>(arg.c_str()));
        clientArgv.push_back(nullptr);
        ::execv(client.c_str(), clientArgv.data());
        throw Failure("cannot run " + client.string() + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        std::cerr << "mysql: " << e.what() << std::endl;
        return 1;
    }
}
