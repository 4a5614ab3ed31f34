// The spool: pending rows kept on disk while the database cannot take them, so that a stop,
// a crash of the collector or a long outage loses nothing that reached it.
//
// One file holds one chunk of rows. It is written under a temporary name, synced, and then
// renamed into place, so a file that carries the spool's name is complete. Its format:
//
//   header   "ZABRNSPL", format version (u32), row count (u32)
//   records  length (u32), CRC-32 of the payload (u32), payload
//   payload  'F' source destination (u32) transmitted received (i64) device (u32) port (i32)
//            and the texts datetime, remoteif, user; or 'D' client (u32) and the text hostname
//            (a text: its length as u32, then its bytes). Numbers are little-endian.
//
// A record whose length or checksum does not hold ends the readable part of a file: the
// records before it are used and the rest is reported as a torn end. A file that is written
// to the database stays locked (flock) until its rows are committed and it is removed, so
// that two collectors sharing the folder never write one file twice. A file that cannot be
// removed once its rows are committed is let go: this spool passes it over from then on, and
// its marker in the database tells any other writer that its rows are in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "pending.h"

namespace zabrn {

// A spool file taken for writing to the database: its rows, and its lock until it is
// removed or given up.
class SpoolFile {
public:
    SpoolFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The marker of the file's rows (see NewMarker): its name without the suffix.
    std::string Marker() const { return path_.stem().string(); }
    std::size_t Rows() const { return filter.size() + dns.size(); }
    // Removes the file once its rows are in the database, and makes the removal durable.
    // Throws std::system_error.
    void Remove();

    std::vector<TFilterRec> filter;
    std::vector<TDnsRec> dns;
    // Set when the file ended in a torn record: what was left out.
    std::string tornEnd;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

class Spool {
public:
    // Rows per file written by Store, and the version of the format that it writes.
    static constexpr std::size_t kRowsPerFile = 5000;
    static constexpr std::uint32_t kVersion = 1;

    // dir: the spool folder; it is made when rows are first stored.
    explicit Spool(std::filesystem::path dir);

    const std::filesystem::path& Dir() const { return dir_; }

    // A store that failed part of the way: the first filterStored traffic rows and dnsStored
    // host names are in the spool, the rest are still the caller's.
    struct StoreError : std::system_error {
        StoreError(const std::system_error& cause, std::size_t filter, std::size_t dns)
            : std::system_error(cause), filterStored(filter), dnsStored(dns) {}
        std::size_t filterStored, dnsStored;
    };

    // Writes the rows, in order, into new files of at most kRowsPerFile rows, each synced to
    // disk before the call returns. On failure (a full disk, no permission) the files written
    // so far stay and StoreError tells how far it came.
    void Store(const std::vector<TFilterRec>& filter, const std::vector<TDnsRec>& dns);
    // Writes the rows, however many, into one file named by the marker that their last
    // transaction wrote (see DatabaseWriter::Unconfirmed), so that the write of the file
    // finds out whether that transaction committed. Throws StoreError, which tells nothing
    // stored.
    void StoreMarked(const std::vector<TFilterRec>& filter, const std::vector<TDnsRec>& dns, const std::string& marker);

    // Takes the oldest file that no one else holds (nor KeepWritten), read and locked;
    // nullptr when there is none. A file that cannot be read at all (not a spool file, an unknown version) is left
    // where it is and reported through problems, once per process.
    std::unique_ptr<SpoolFile> Take(std::vector<std::string>& problems);

    // Rows in the folder's files, counted from their headers (files being written by
    // another process are not counted, nor those kept by KeepWritten).
    std::size_t CountRows() const;
    // The marker of the folder's oldest file (see SpoolFile::Marker), read or not, held by
    // another collector or not, kept by KeepWritten or not (the next start takes it again);
    // empty when the folder holds none.
    std::string OldestMarker() const;

    // A file whose rows are in the database but that could not be removed (a read-only or
    // immutable folder): its name is kept, so that this spool neither hands it out nor
    // counts its rows again; its rows and its descriptor go with the SpoolFile.
    void KeepWritten(const SpoolFile& file);
    // How many of those files are still in the folder (one removed by hand is forgotten).
    std::size_t WrittenLeft();

    // Removes the temporary files of writers that are no longer running (a crash during a
    // store); their rows were still in that writer's memory. Returns how many it removed.
    std::size_t RemoveAbandoned();

private:
    // Reads a spool file; throws std::runtime_error when it is not one.
    static void Read(int fd, const std::string& name, SpoolFile& into);
    // The spool files in the folder, oldest first; those kept by KeepWritten only when asked.
    std::vector<std::filesystem::path> Files(bool withWritten = false) const;
    void MakeDir() const;
    void WriteFile(const std::vector<TFilterRec>& filter, std::size_t filterBegin, std::size_t filterEnd,
                   const std::vector<TDnsRec>& dns, std::size_t dnsBegin, std::size_t dnsEnd, const std::string& marker);

    std::filesystem::path dir_;
    std::vector<std::string> unreadable_;  // files already reported as unreadable
    std::set<std::string> written_;        // names of files kept by KeepWritten
};

// A name for one set of rows, unique among every collector's: the time (so that names sort
// by it), the process id, a number counted in the process and a random number drawn once per
// process. The flush writes it into table commit_marker in the same transaction as the rows,
// and a spool file is named by it. Safe on any thread.
std::string NewMarker();

// CRC-32 (IEEE 802.3, as zlib computes it).
std::uint32_t Crc32(const void* data, std::size_t size);

}  // namespace zabrn
