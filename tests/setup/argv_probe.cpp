// A small program for the tests of starting programs: it writes its working folder, its
// arguments and then all of its standard input, each ended by a NUL byte, to the file
// named by $ZABRN_PROBE_OUT.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* out = getenv("ZABRN_PROBE_OUT");
    if (out == nullptr) return 2;
    FILE* f = std::fopen(out, "wb");
    if (f == nullptr) return 3;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::fwrite(cwd, 1, std::char_traits<char>::length(cwd) + 1, f);
    for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::char_traits<char>::length(argv[i]) + 1, f);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) std::fwrite(buffer, 1, n, f);
    std::fputc('\0', f);
    return std::fclose(f) == 0 ? 0 : 4;
}
