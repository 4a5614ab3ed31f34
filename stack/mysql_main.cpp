// mysql/bin/mysql: Debian's MariaDB client, aimed at the installation's server: the
// [client] settings of ../my.ini apply, and "localhost" is that server's socket.
// Statements come with -e or on standard input, as the client takes them. Run with
// statements (not as an interactive session on a terminal), the client prints a failing
// statement on standard error, and with -v every statement on standard output: both are
// passed on with their passwords hidden.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <poll.h>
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

// Runs the client with its standard output and standard error through a PasswordFilter;
// its exit status.
int RunFiltered(const std::filesystem::path& client, char** argv) {
    using Filter = zabrn::stack::PasswordFilter;
    int pipes[2][2];
    for (auto& fds : pipes)
        if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) throw Failure(std::string("cannot start the client: ") + std::strerror(errno));
    if (child == 0) {
        ::dup2(pipes[Filter::kOutput][1], STDOUT_FILENO);
        ::dup2(pipes[Filter::kErrors][1], STDERR_FILENO);
        ::execv(client.c_str(), argv);
        const std::string text = "mysql: cannot run " + client.string() + ": " + std::strerror(errno) + "\n";
        WriteAll(STDERR_FILENO, text);
        ::_exit(127);
    }
    for (const auto& fds : pipes) ::close(fds[1]);
    // Ctrl-C and Ctrl-\ are the client's to answer, as under a shell's system().
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    Filter filter;
    constexpr int kTargets[] = {STDOUT_FILENO, STDERR_FILENO};
    pollfd polled[] = {{pipes[Filter::kOutput][0], POLLIN, 0}, {pipes[Filter::kErrors][0], POLLIN, 0}};
    char buffer[4096];
    for (int open = 2; open > 0;) {
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw Failure(std::string("cannot read the client: ") + std::strerror(errno));
        }
        // Standard output first when both have something: a statement that it shows may
        // decide how the lines of standard error that follow it are shown.
        for (const Filter::Stream stream : {Filter::kOutput, Filter::kErrors}) {
            pollfd& p = polled[stream];
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                WriteAll(kTargets[stream], filter.Feed(stream, std::string_view(buffer, static_cast<std::size_t>(n))));
            } else {
                ::close(p.fd);
                p.fd = -1;
                --open;
            }
        }
    }
    const Filter::Rest rest = filter.Finish();
    WriteAll(STDOUT_FILENO, rest.output);
    WriteAll(STDERR_FILENO, rest.errors);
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
