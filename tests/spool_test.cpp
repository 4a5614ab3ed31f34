// The spool's files on a real folder: what is stored comes back row for row, a file held by
// one reader is not given to another, a torn end is cut off and told, and a folder that
// cannot be written leaves nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "spool.h"
#include "statements.h"
#include "support/files.h"

using namespace zabrn;
using zabrn::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<TFilterRec> SampleRows(std::size_t n) {
    std::vector<TFilterRec> rows;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::uint32_t>(i);
        rows.push_back({0xC0A80100u + k, 0xFFFFFFFFu - k, "2026-12-12 22:" + std::to_string(10 + i % 50),
                        -static_cast<std::int64_t>(i) * 3000000000LL, static_cast<std::int64_t>(i), k * 7,
                        std::string("wan\0'\\", 6), -static_cast<std::int32_t>(i % 3), i % 2 ? "o'brien" : ""});
    }
    return rows;
}

auto Key(const TFilterRec& r) {
    return std::tie(r.DateTime, r.Source, r.Destination, r.Transmitted, r.Received, r.Device, r.RemoteIf, r.Port, r.User);
}

std::vector<fs::path> SpoolFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

class SpoolTest : public ::testing::Test {
protected:
    TempDir temp{"zabrn_spool"};
    fs::path dir = temp.Path() / "spool";
    Spool spool{dir};
    std::vector<std::string> problems;
};

}  // namespace

TEST_F(SpoolTest, StoredRowsComeBackInFilesOfBoundedSize) {
    const std::vector<TFilterRec> filter = SampleRows(Spool::kRowsPerFile + 10);
    const std::vector<TDnsRec> dns = {{1, "example.org"}, {0xFFFFFFFFu, std::string("a\0b", 3)}};
    spool.Store(filter, dns);
    EXPECT_EQ(SpoolFiles(dir).size(), 2u);
    EXPECT_EQ(spool.CountRows(), filter.size() + dns.size());

    std::vector<std::unique_ptr<SpoolFile>> taken;
    while (auto file = spool.Take(problems)) {
        EXPECT_LE(file->Rows(), Spool::kRowsPerFile);
        EXPECT_EQ(file->tornEnd, "");
        taken.push_back(std::move(file));
    }
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(taken.size(), 2u);
    // A file that is held is not handed out again, by this spool or another on the folder.
    EXPECT_EQ(Spool(dir).Take(problems), nullptr);

    std::vector<TFilterRec> backFilter;
    std::vector<TDnsRec> backDns;
    for (auto& f : taken) {
        backFilter.insert(backFilter.end(), f->filter.begin(), f->filter.end());
        backDns.insert(backDns.end(), f->dns.begin(), f->dns.end());
    }
    ASSERT_EQ(backFilter.size(), filter.size());
    for (std::size_t i = 0; i < filter.size(); ++i) EXPECT_EQ(Key(backFilter[i]), Key(filter[i])) << i;
    ASSERT_EQ(backDns.size(), 2u);
    EXPECT_EQ(backDns[1].HostName, dns[1].HostName);
    EXPECT_EQ(backDns[1].Client, dns[1].Client);

    // Removed files are gone; released ones are handed out again.
    taken[0]->Remove();
    taken.clear();
    EXPECT_EQ(SpoolFiles(dir).size(), 1u);
    auto again = spool.Take(problems);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Rows(), 12u);
}

TEST_F(SpoolTest, RowsOfOneMarkerMakeOneFileNamedByIt) {
    // Rows whose commit got no answer stay together under the marker of that transaction,
    // however many they are; a later marker sorts after it, so they are written back first.
    const std::string marker = NewMarker();
    const std::string later = NewMarker();
    EXPECT_LT(marker, later);
    const std::vector<TFilterRec> filter = SampleRows(Spool::kRowsPerFile + 10);
    spool.Store(SampleRows(1), {});
    spool.StoreMarked(filter, {{1, "example.org"}}, marker);
    auto file = spool.Take(problems);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Marker(), marker);
    EXPECT_EQ(file->Rows(), filter.size() + 1);
    auto other = spool.Take(problems);
    ASSERT_NE(other, nullptr);
    EXPECT_GT(other->Marker(), later);
    EXPECT_EQ(other->Path(), dir / (other->Marker() + ".zsp"));
}

TEST_F(SpoolTest, AWrittenFileThatStaysIsPassedOverUntilRemovedByHand) {
    // Its rows are in the database but it could not be removed: it is neither handed out nor
    // counted again, and it is forgotten once it is gone. Its marker stays the oldest needed:
    // the next start takes the file again and must find that marker.
    spool.Store(SampleRows(2), {});
    spool.Store(SampleRows(3), {});
    const fs::path written = SpoolFiles(dir).at(0);
    spool.KeepWritten(*spool.Take(problems));
    EXPECT_EQ(spool.WrittenLeft(), 1u);
    EXPECT_EQ(spool.CountRows(), 3u);
    EXPECT_EQ(spool.OldestMarker(), written.stem().string());
    const auto other = spool.Take(problems);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->Path(), written);
    EXPECT_EQ(spool.Take(problems), nullptr);
    fs::remove(written);
    EXPECT_EQ(spool.WrittenLeft(), 0u);
}

TEST_F(SpoolTest, TornOrForeignFiles) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
        std::size_t rowsRead;  // of 3
        const char* told;      // in tornEnd; empty: none
    };
    const Case cases[] = {
        {"cut in the last record", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 5); }, 2, "torn record"},
        {"cut after a record's frame", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 40); }, 2, "torn record"},
        {"last record overwritten", [](const fs::path& f) {
             std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
             s.seekp(-3, std::ios::end);
             s.write("xyz", 3);
         }, 2, "torn record"},
        {"garbage after the records", [](const fs::path& f) { std::ofstream(f, std::ios::app) << std::string("\x07\x00\x00", 3); }, 3, "torn record"},
        {"records missing", [](const fs::path& f) {
             // Cut exactly at the end of the first record: every frame holds, the count does not.
             std::ifstream in(f, std::ios::binary);
             in.seekg(16);
             unsigned char len[4];
             in.read(reinterpret_cast<char*>(len), 4);
             fs::resize_file(f, 16 + 8 + len[0] + (len[1] << 8));
         }, 1, "holds 1 of its 3 rows"},
        {"intact", [](const fs::path&) {}, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        spool.Store(SampleRows(3), {});
        const fs::path file = SpoolFiles(dir).at(0);
        c.damage(file);
        auto taken = spool.Take(problems);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->Rows(), c.rowsRead);
        if (*c.told)
            EXPECT_NE(taken->tornEnd.find(c.told), std::string::npos) << taken->tornEnd;
        else
            EXPECT_EQ(taken->tornEnd, "");
    }

    // A file of another format is left alone and told once.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "0000000000000001-1-1.zsp") << std::string("ZABRNSPL\x09\x00\x00\x00\x00\x00\x00\x00", 16);
    std::ofstream(dir / "0000000000000002-1-1.zsp") << "not a spool file at all";
    EXPECT_EQ(spool.Take(problems), nullptr);
    EXPECT_EQ(spool.Take(problems), nullptr);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("format version 9"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("is not a spool file"), std::string::npos) << problems[1];
    EXPECT_EQ(SpoolFiles(dir).size(), 2u);
}

TEST_F(SpoolTest, AFileCutAnywhereGivesItsCompleteRecords) {
    spool.Store(SampleRows(3), {{7, "example.org"}});
    const fs::path file = SpoolFiles(dir).at(0);
    const std::string whole = zabrn::test::ReadFile(file);
    // Where each record ends: after the 16-byte header, frames of length, CRC and payload.
    std::vector<std::size_t> ends;
    for (std::size_t pos = 16; pos < whole.size();) {
        const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(whole[pos + i])); };
        pos += 8 + (b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
        ends.push_back(pos);
    }
    ASSERT_EQ(ends.size(), 4u);
    ASSERT_EQ(ends.back(), whole.size());
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
        problems.clear();
        const auto taken = spool.Take(problems);
        if (cut < 16) {
            EXPECT_EQ(taken, nullptr);
            continue;
        }
        ASSERT_NE(taken, nullptr);
        const auto complete = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
        EXPECT_EQ(taken->Rows(), complete);
        // Every cut short of the end is told: inside a record as a torn one, between two as
        // missing rows.
        EXPECT_EQ(taken->tornEnd.empty(), cut == whole.size()) << taken->tornEnd;
    }
}

TEST_F(SpoolTest, FolderThatCannotBeWrittenKeepsNothing) {
    // The spool's folder would have to be made under a plain file.
    std::ofstream(temp.Path() / "file") << "x";
    Spool blocked(temp.Path() / "file" / "spool");
    EXPECT_THROW(blocked.Store(SampleRows(2), {}), std::system_error);
    EXPECT_EQ(blocked.CountRows(), 0u);
    EXPECT_EQ(blocked.Take(problems), nullptr);
}

TEST_F(SpoolTest, AStoreCutShortKeepsTheFilesItWrote) {
    // The first file's rows are short, the second's long; files may grow to a size between
    // the two, as on a disk that fills up during the store.
    std::vector<TFilterRec> filter = SampleRows(2 * Spool::kRowsPerFile);
    for (std::size_t i = Spool::kRowsPerFile; i < filter.size(); ++i) filter[i].User.assign(200, 'u');
    const std::vector<TDnsRec> dns = {{1, "example.org"}};
    std::size_t filterStored = 0, dnsStored = 0;
    {
        const zabrn::test::FileSizeLimit limit(1 << 20);
        ASSERT_TRUE(limit.Set());
        try {
            spool.Store(filter, dns);
            ADD_FAILURE() << "the second file was written whole";
        } catch (const Spool::StoreError& e) {
            EXPECT_EQ(e.code().value(), EFBIG) << e.what();
            filterStored = e.filterStored;
            dnsStored = e.dnsStored;
        }
    }
    EXPECT_EQ(filterStored, Spool::kRowsPerFile);
    EXPECT_EQ(dnsStored, 0u);
    // The first file is there, whole; the failed one left no temporary file behind.
    EXPECT_EQ(SpoolFiles(dir).size(), 1u);
    EXPECT_EQ(spool.CountRows(), Spool::kRowsPerFile);
    const auto taken = spool.Take(problems);
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(taken->filter.size(), Spool::kRowsPerFile);
    EXPECT_TRUE(taken->tornEnd.empty()) << taken->tornEnd;
    EXPECT_EQ(Key(taken->filter.back()), Key(filter[Spool::kRowsPerFile - 1]));
}

TEST_F(SpoolTest, TempFilesOfEndedWritersAreRemoved) {
    // A writer that crashed in the middle of a store leaves its temporary file.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    fs::create_directories(dir);
    const fs::path dead = dir / (".tmp-" + std::to_string(child) + "-0000000000000001-1-1.zsp");
    const fs::path mine = dir / (".tmp-" + std::to_string(::getpid()) + "-0000000000000001-1-1.zsp");
    std::ofstream(dead) << "ZABRN";
    std::ofstream(mine) << "ZABRN";
    EXPECT_EQ(spool.RemoveAbandoned(), 1u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(mine));
    // Temporary files are never handed out as spool files.
    EXPECT_EQ(spool.Take(problems), nullptr);
}

TEST(Statements, RowsSortByTheUniqueKeys) {
    std::vector<TFilterRec> filter = {
        {2, 1, "2026-12-12 22:11", 0, 0, 1, "wan1", 80, ""},
        {1, 9, "2026-12-12 22:11", 0, 0, 1, "wan1", 80, "b"},
        {1, 9, "2026-12-12 22:11", 0, 0, 1, "wan1", 80, "a"},
        {9, 9, "2026-12-12 22:10", 0, 0, 1, "wan1", 80, ""},
        {1, 9, "2026-12-12 22:11", 0, 0, 1, "wan\xff", 80, ""},
    };
    SortByUniqueKey(filter);
    std::vector<std::string> order;
    for (const auto& r : filter) order.push_back(std::to_string(r.Source) + r.RemoteIf + r.User);
    // Minute first; texts compare as bytes, so 0xff sorts after every letter.
    EXPECT_EQ(order, (std::vector<std::string>{"9wan1", "1wan1a", "1wan1b", "1wan\xff", "2wan1"}));

    std::vector<TDnsRec> dns = {{2, "b.example"}, {1, "b.example"}, {3, "a.example"}};
    SortByUniqueKey(dns);
    EXPECT_EQ(dns[0].HostName + std::to_string(dns[0].Client) + dns[1].HostName + std::to_string(dns[1].Client),
              "a.example3b.example1");
}
