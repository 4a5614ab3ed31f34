/*
 * Keeps pending filter and DNS rows in a folder of framed, checksummed files, so they outlive a
 * stop or crash until a later pass moves them into the database. Store and StoreMarked serialise
 * rows in WriteFile, which writes them under a dot-prefixed temporary name holding the process id,
 * syncs the file, renames it into place and leaves the folder sync to its caller. Take lists
 * finished files in name order, locks one with flock, decodes it with Read and hands it out; the
 * caller then calls SpoolFile::Remove or Spool::KeepWritten. The written_ and unreadable_ name
 * sets are per-process state that Files and Take consult.
 */
#include "spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

namespace zabrn {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'Z', 'A', 'B', 'R', 'N', 'S', 'P', 'L'};
// Eight magic bytes plus two u32 fields, the version and the row count: 16 bytes, the slice that
// Read and CountRows both decode.
constexpr std::size_t kHeaderSize = sizeof kMagic + 8;
constexpr const char* kSuffix = ".zsp";
// Temporary names begin with a dot, which IsSpoolName rejects, so Files never lists a file still
// being written; RemoveAbandoned finds them by this prefix.
constexpr const char* kTempPrefix = ".tmp-";
// No record comes near this: the texts are those of one datagram.
constexpr std::uint32_t kMaxRecord = 1u << 20;

// Reads errno at the throw, so a caller that closes descriptors first must restore errno before
// calling, as SyncDir and WriteFile do.
[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Little-endian, lowest byte first, matching Reader::Get32: 0x01020304 appends the bytes 04 03 02
// 01.
void Put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A text is its byte count as u32 followed by the raw bytes, with no terminator, so it may hold
// any byte, NUL included.
void PutText(std::string& out, const std::string& text) {
    Put32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// Reads the payload of one record; false when it does not hold what its kind needs.
class Reader {
public:
    // Each getter checks the bytes left before reading, so a short payload gives false instead of
    // a read past end_; after a false the position is not meaningful and ParsePayload stops.
    Reader(const char* p, std::size_t n) : p_(p), end_(p + n) {}
    bool Get32(std::uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
        p_ += 4;
        return true;
    }
    bool Get64(std::uint64_t& v) {
        std::uint32_t lo = 0, hi = 0;
        if (!Get32(lo) || !Get32(hi)) return false;
        v = lo | (static_cast<std::uint64_t>(hi) << 32);
        return true;
    }
    bool GetText(std::string& text) {
        std::uint32_t n = 0;
        // The length is checked against what remains before assign, so a length larger than the
        // payload fails rather than overreading.
        if (!Get32(n) || static_cast<std::size_t>(end_ - p_) < n) return false;
        text.assign(p_, n);
        p_ += n;
        return true;
    }
    bool AtEnd() const { return p_ == end_; }

private:
    const char* p_;
    const char* end_;
};

// The first byte picks the kind; the rest must decode to exactly the fields WriteFile wrote for
// it, and AtEnd rejects trailing bytes, so a record that passes its CRC but has another layout
// still counts as torn. An empty payload or an unknown kind gives false.
bool ParsePayload(const char* p, std::size_t n, SpoolFile& into) {
    if (n == 0) return false;
    Reader r(p + 1, n - 1);
    if (p[0] == 'F') {
        TFilterRec row;
        std::uint32_t port = 0;
        std::uint64_t tx = 0, rx = 0;
        if (!r.Get32(row.Source) || !r.Get32(row.Destination) || !r.Get64(tx) || !r.Get64(rx) ||
            !r.Get32(row.Device) || !r.Get32(port) || !r.GetText(row.DateTime) || !r.GetText(row.RemoteIf) ||
            !r.GetText(row.User) || !r.AtEnd())
            return false;
        // Signed fields travel as their unsigned bit patterns and casting back restores them: -1,
        // written as 0xFFFFFFFFFFFFFFFF, reads back as -1.
        row.Transmitted = static_cast<std::int64_t>(tx);
        row.Received = static_cast<std::int64_t>(rx);
        row.Port = static_cast<std::int32_t>(port);
        into.filter.push_back(std::move(row));
        return true;
    }
    if (p[0] == 'D') {
        TDnsRec row;
        if (!r.Get32(row.Client) || !r.GetText(row.HostName) || !r.AtEnd()) return false;
        into.dns.push_back(std::move(row));
        return true;
    }
    return false;
}

// Frames one record as length, CRC-32, payload, then empties payload so the caller can reuse the
// buffer for the next row.
void AppendRecord(std::string& out, std::string& payload) {
    Put32(out, static_cast<std::uint32_t>(payload.size()));
    Put32(out, Crc32(payload.data(), payload.size()));
    out += payload;
    payload.clear();
}

// write may take fewer bytes than asked, so it loops on the remainder; EINTR retries, any other
// error throws with the given text.
void WriteAll(int fd, const std::string& data, const std::string& what) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(what);
        }
        done += static_cast<std::size_t>(n);
    }
}

// A rename or unlink is durable only once the folder itself is fsynced; a file's own fsync does
// not cover its name.
void SyncDir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowErrno("Cannot open the spool folder " + dir.string());
    const int rc = ::fsync(fd);
    // close may overwrite errno, so the value from fsync is saved and restored for the thrown
    // error.
    const int err = errno;
    ::close(fd);
    errno = err;
    if (rc != 0) ThrowErrno("Cannot sync the spool folder " + dir.string());
}

// A std::system_error cause is kept as it is; any other exception, std::bad_alloc for one, becomes
// an io_error carrying its message. The counts are the filter and DNS rows already in renamed
// files.
Spool::StoreError StoreFailure(const std::exception& e, std::size_t filterStored, std::size_t dnsStored) {
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    return Spool::StoreError(system ? *system : std::system_error(std::make_error_code(std::errc::io_error), e.what()),
                             filterStored, dnsStored);
}

// Accepts a name such as x.zsp, but not .zsp alone nor any name starting with a dot, which
// excludes every temporary file.
bool IsSpoolName(const std::string& name) {
    return name.size() > std::strlen(kSuffix) && name.ends_with(kSuffix) && name.front() != '.';
}

}  // namespace

// Reflected, table-driven CRC-32 taking one byte per step; the table is built once, on the first
// call, by a thread-safe static initialiser, and the register starts at all ones and is inverted
// on return.
std::uint32_t Crc32(const void* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Closing the descriptor drops the flock taken in Take, so destroying a SpoolFile without Remove
// hands the file back to the next Take.
SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

// unlink comes before close so the lock holds until the name is gone; a collector that opened it
// meanwhile sees st_nlink == 0 in Take and passes it over. ENOENT counts as already removed; on
// any other failure it throws with fd_ still open and locked until the destructor.
void SpoolFile::Remove() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) ThrowErrno("Cannot remove the spool file " + path_.string());
    ::close(fd_);
    fd_ = -1;
    SyncDir(path_.parent_path());
}

Spool::Spool(fs::path dir) : dir_(std::move(dir)) {}

// The time is 16 hex digits of nanoseconds since the epoch, so for times after the epoch the names
// sort as text in time order; the pid, the counted number and the random value tell apart markers
// from one nanosecond or from different processes.
std::string NewMarker() {
    static const std::uint64_t process = [] {
        std::random_device random;
        // Two draws fill the high and low halves of the 64-bit value.
        return (static_cast<std::uint64_t>(random()) << 32) | random();
    }();
    static std::atomic<std::uint64_t> sequence = 0;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    char name[80];
    std::snprintf(name, sizeof name, "%016llx-%d-%llu-%016llx", static_cast<unsigned long long>(now),
                  static_cast<int>(::getpid()), static_cast<unsigned long long>(++sequence),
                  static_cast<unsigned long long>(process));
    return name;
}

void Spool::MakeDir() const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) throw std::system_error(ec, "Cannot make the spool folder " + dir_.string());
}

// One file takes all the rows, regardless of kRowsPerFile, named by the caller's marker; any
// failure is reported as zero rows stored.
void Spool::StoreMarked(const std::vector<TFilterRec>& filter, const std::vector<TDnsRec>& dns,
                        const std::string& marker) {
    try {
        MakeDir();
        WriteFile(filter, 0, filter.size(), dns, 0, dns.size(), marker);
        SyncDir(dir_);
    } catch (const std::exception& e) {
        throw StoreFailure(e, 0, 0);
    }
}

void Spool::Store(const std::vector<TFilterRec>& filter, const std::vector<TDnsRec>& dns) {
    std::size_t f = 0, d = 0;
    try {
        MakeDir();
        while (f < filter.size() || d < dns.size()) {
            const std::size_t fEnd = std::min(filter.size(), f + kRowsPerFile);
            // A file is filled with filter rows first and topped up with DNS rows to kRowsPerFile.
            // With 7000 filter and 4000 DNS rows: file 1 holds filter 0-4999, file 2 filter
            // 5000-6999 and DNS 0-2999, file 3 DNS 3000-3999.
            const std::size_t dEnd = std::min(dns.size(), d + (kRowsPerFile - (fEnd - f)));
            WriteFile(filter, f, fEnd, dns, d, dEnd, NewMarker());
            // f and d advance only after WriteFile returns, so in the catch they count exactly the
            // rows in renamed files.
            f = fEnd;
            d = dEnd;
        }
        // One folder sync covers the renames of every file of this call; with no rows nothing is
        // written or synced.
        if (f + d > 0) SyncDir(dir_);
    } catch (const std::exception& e) {
        // The files written so far keep their rows; make their names durable too.
        if (f + d > 0) {
            try {
                // A failure here is swallowed so that the error reported is the one that stopped
                // the store.
                SyncDir(dir_);
            } catch (const std::system_error&) {
            }
        }
        throw StoreFailure(e, f, d);
    }
}

void Spool::WriteFile(const std::vector<TFilterRec>& filter, std::size_t filterBegin, std::size_t filterEnd,
                      const std::vector<TDnsRec>& dns, std::size_t dnsBegin, std::size_t dnsEnd,
                      const std::string& marker) {
    std::string data(kMagic, sizeof kMagic);
    Put32(data, kVersion);
    // The header count is this slice's filter plus DNS rows; Read compares it with the records it
    // decodes, to report files that lost whole records.
    Put32(data, static_cast<std::uint32_t>((filterEnd - filterBegin) + (dnsEnd - dnsBegin)));
    std::string payload;
    for (std::size_t i = filterBegin; i < filterEnd; ++i) {
        const TFilterRec& r = filter[i];
        payload.push_back('F');
        Put32(payload, r.Source);
        Put32(payload, r.Destination);
        Put64(payload, static_cast<std::uint64_t>(r.Transmitted));
        Put64(payload, static_cast<std::uint64_t>(r.Received));
        Put32(payload, r.Device);
        Put32(payload, static_cast<std::uint32_t>(r.Port));
        PutText(payload, r.DateTime);
        PutText(payload, r.RemoteIf);
        PutText(payload, r.User);
        AppendRecord(data, payload);
    }
    for (std::size_t i = dnsBegin; i < dnsEnd; ++i) {
        payload.push_back('D');
        Put32(payload, dns[i].Client);
        PutText(payload, dns[i].HostName);
        AppendRecord(data, payload);
    }

    // Names sort by the time their marker was made: the oldest rows are written first.
    const std::string name = marker + kSuffix;
    const fs::path final = dir_ / name;
    // The pid in the temporary name lets RemoveAbandoned tell whether its writer still runs;
    // O_EXCL refuses to reuse an existing name.
    const fs::path temp = dir_ / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + name);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) ThrowErrno("Cannot create the spool file " + temp.string());
    try {
        WriteAll(fd, data, "Cannot write the spool file " + temp.string());
        if (::fsync(fd) != 0) ThrowErrno("Cannot sync the spool file " + temp.string());
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        // The partial temporary is unlinked before the rethrow, so a failed write or sync leaves
        // no half-written file under the spool's name.
        throw;
    }
    ::close(fd);
    // rename within one folder swaps the name in atomically, so a reader sees either no file or
    // the complete, synced one.
    if (::rename(temp.c_str(), final.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        ThrowErrno("Cannot name the spool file " + final.string());
    }
}

std::vector<fs::path> Spool::Files(bool withWritten) const {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing or unreadable folder stops the loop through ec, giving an empty or partial list
    // instead of an exception.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsSpoolName(name) && (withWritten || !written_.contains(name))) files.push_back(it->path());
    }
    // Every path shares dir_, so this sorts by name, which by NewMarker's format is the order in
    // which the markers were made.
    std::sort(files.begin(), files.end());
    return files;
}

// Only the file name is kept; WrittenLeft forgets names whose file is gone.
void Spool::KeepWritten(const SpoolFile& file) { written_.insert(file.Path().filename().string()); }

std::size_t Spool::WrittenLeft() {
    std::erase_if(written_, [this](const std::string& name) {
        std::error_code ec;
        // exists with an error_code also returns false on error, so a name whose check fails is
        // dropped too.
        return !fs::exists(dir_ / name, ec);
    });
    return written_.size();
}

void Spool::Read(int fd, const std::string& name, SpoolFile& into) {
    std::string data;
    char buffer[1 << 16];
    for (;;) {
        // Reads the whole file into memory, each pread continuing at offset data.size(), until it
        // returns 0 at end of file.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("Cannot read the spool file " + name);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        throw std::runtime_error("The spool file " + name + " is not a spool file; it is left where it is");
    // The size check above guarantees these 8 bytes, so the Get32 results need no test.
    Reader header(data.data() + sizeof kMagic, 8);
    std::uint32_t version = 0, rows = 0;
    header.Get32(version);
    header.Get32(rows);
    if (version != kVersion)
        throw std::runtime_error("The spool file " + name + " has format version " + std::to_string(version) +
                                 ", which this program does not read; it is left where it is");
    std::size_t pos = kHeaderSize;
    while (pos < data.size()) {
        Reader r(data.data() + pos, data.size() - pos);
        std::uint32_t length = 0, crc = 0;
        // Both Get32 calls succeeding means at least 8 bytes remain, so data.size() - pos - 8
        // cannot wrap; a length above kMaxRecord counts as damage before any CRC work.
        const bool framed = r.Get32(length) && r.Get32(crc) && length <= kMaxRecord &&
                            data.size() - pos - 8 >= length;
        if (!framed || Crc32(data.data() + pos + 8, length) != crc ||
            !ParsePayload(data.data() + pos + 8, length, into)) {
            // ParsePayload adds a row only when it decodes fully, so into keeps just the whole
            // rows before the first bad record; the message gives that record's offset and the
            // bytes dropped.
            into.tornEnd = "the spool file " + name + " ends in a torn record at byte " + std::to_string(pos) +
                           ": its " + std::to_string(into.Rows()) + " complete rows are written, the last " +
                           std::to_string(data.size() - pos) + " bytes are left out";
            return;
        }
        pos += 8 + length;
    }
    // A file that read cleanly but holds fewer rows than its header says is reported too, for
    // example 4990 decoded of 5000.
    if (into.Rows() < rows)
        into.tornEnd = "the spool file " + name + " holds " + std::to_string(into.Rows()) + " of its " +
                       std::to_string(rows) + " rows; the missing ones are lost";
}

std::unique_ptr<SpoolFile> Spool::Take(std::vector<std::string>& problems) {
    for (const fs::path& path : Files()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // open fails when the file was removed since the listing; the next one is tried.
        if (fd < 0) continue;  // written by another collector a moment ago
        struct stat st {};
        // Held by another writer, or removed by it after its commit since the listing.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        // From here the SpoolFile owns fd, so every exit below that drops it closes the descriptor
        // and releases the lock.
        auto file = std::make_unique<SpoolFile>(path, fd);
        try {
            Read(fd, path.string(), *file);
        } catch (const std::exception& e) {
            const std::string name = path.filename().string();
            // unreadable_ limits the report to once per file per process, although Take still
            // tries that file on each call.
            if (std::find(unreadable_.begin(), unreadable_.end(), name) == unreadable_.end()) {
                unreadable_.push_back(name);
                problems.emplace_back(e.what());
            }
            continue;
        }
        return file;
    }
    return nullptr;
}

std::string Spool::OldestMarker() const {
    const std::vector<fs::path> files = Files(true);
    // Includes files kept by KeepWritten; stem drops the suffix, leaving the marker.
    return files.empty() ? std::string() : files.front().stem().string();
}

std::size_t Spool::CountRows() const {
    std::size_t rows = 0;
    for (const fs::path& path : Files()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char header[kHeaderSize];
        // Only the 16-byte header is read, so a torn file counts the rows its header claims, and a
        // file with a short header or wrong magic adds nothing.
        if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
            std::memcmp(header, kMagic, sizeof kMagic) == 0) {
            Reader r(header + sizeof kMagic, 8);
            std::uint32_t version = 0, count = 0;
            r.Get32(version);
            r.Get32(count);
            rows += count;
        }
        ::close(fd);
    }
    return rows;
}

std::size_t Spool::RemoveAbandoned() {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kTempPrefix)) continue;
        const long pid = std::strtol(name.c_str() + std::strlen(kTempPrefix), nullptr, 10);
        // Signal 0 only probes: success, or any error but ESRCH such as EPERM, means the writer
        // may still run and its file is kept. A name with no number parses as 0 and is skipped, as
        // is this process's own pid.
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace zabrn
