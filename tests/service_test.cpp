// The headless collector as a program: its own config.ini beside it, real datagrams in,
// SIGTERM out, and the rows it had gathered in the database afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/loopback.h"
#include "support/test_mariadb.h"

extern char** environ;

namespace fs = std::filesystem;
using zabrn::test::FreeUdpPort;
using zabrn::test::MariaDbTest;
using zabrn::test::SendUdp;

class ServiceProgramTest : public MariaDbTest {};

TEST_F(ServiceProgramTest, SigtermWritesPendingRows) {
    const fs::path dir = fs::temp_directory_path() / ("zabrn_svc_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(ZABRNSVC_PATH, dir / "zabrnsvc");
    const int port = FreeUdpPort();
    // save=0: nothing is written until the program stops.
    std::ofstream(dir / "config.ini") << "[daemon]\nfilter=6\nport=" << port << "\nsave=0\n[zabdb]\nconn="
                                      << Db().AdoConnectionString() << "\n";

    const std::string exe = (dir / "zabrnsvc").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    // Started from another folder: the program must find its files beside itself.
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);

    const std::string rec = "<6>2009-03-01 10:15:07 fw1 CONN: event=conn_close connrecvif=lan connsrcip=10.0.0.5 "
                            "conndestip=8.8.4.4 origsent=10 termsent=20";
    const std::string zero = "<6>2009-03-01 10:15:07 fw1 CONN: event=conn_close connrecvif=lan "
                             "connsrcip=10.0.0.5 conndestip=8.8.4.4 origsent=0 termsent=0";
    // Send until the program shows it is listening (its error.log gets the zero record's
    // line), then the counted records.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir / "error.log") && std::chrono::steady_clock::now() < end) {
        SendUdp(port, zero);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(dir / "error.log"));
    for (int i = 0; i < 5; ++i) SendUdp(port, rec);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Db().Query("SELECT transmitted, received FROM `filter`"),
              (std::vector<std::vector<std::string>>{{"50", "100"}}));
    fs::remove_all(dir);
}
