// mysql/bin/mysql: Debian's MariaDB client, aimed at the installation's server: the
// [client] settings of ../my.ini apply, and "localhost" is that server's socket.
// Statements come with -e or on standard input, as the client takes them. Run with
// statements (not as an interactive session on a terminal), the client prints a failing
// statement on standard error: that output is passed on with its passwords hidden.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "mariadb.h"
#include "stack.h"

namespace {

using zabrn::stack::Failure;

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// An interactive session: statements typed at a terminal, which the client does not print
// back.
bool Interactive(const std::vector<std::string>& args) {
    if (::isatty(STDIN_FILENO) == 0) return false;
    for (const std::string& arg : args)
        if (arg.starts_with("-e") || arg.starts_with("--execute"))
            return false;
    return true;
}

// Runs the client with its standard error through a PasswordFilter; its exit status.
int RunFiltered(const std::filesystem::path& client, char** argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) throw Failure(std::string("cannot start the client: ") + std::strerror(errno));
    if (child == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execv(client.c_str(), argv);
        const std::string text = "mysql: cannot run " + client.string() + ": " + std::strerror(errno) + "\n";
        WriteAll(STDERR_FILENO, text);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Ctrl-C and Ctrl-\ are the client's to answer, as under a shell's system().
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    zabrn::stack::PasswordFilter filter;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        WriteAll(STDERR_FILENO, filter.Feed(std::string_view(buffer, static_cast<std::size_t>(n))));
    }
    WriteAll(STDERR_FILENO, filter.Finish());
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throw Failure(std::string("cannot wait for the client: ") + std::strerror(errno));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zabrn::stack;
    try {
        const std::filesystem::path myIni = AppRoot() / "mysql" / "my.ini";
        const std::filesystem::path client = FindProgram({"mariadb", "mysql"}, "mariadb-client");
        const std::vector<std::string> given(argv + 1, argv + argc);
        const std::vector<std::string> args =
            ClientArguments(given, std::filesystem::is_regular_file(myIni) ? myIni : std::filesystem::path());
        std::vector<char*> clientArgv{const_cast<char*>(client.c_str())};
        for (const std::string& arg : args) clientArgv.push_back(const_cast<char*>(arg.c_str()));
        clientArgv.push_back(nullptr);
        if (!Interactive(given)) return RunFiltered(client, clientArgv.data());
        ::execv(client.c_str(), clientArgv.data());
        throw Failure("cannot run " + client.string() + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        std::cerr << "mysql: " << e.what() << std::endl;
        return 1;
    }
}
