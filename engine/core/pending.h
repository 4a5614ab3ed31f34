// The pending tables: traffic rows and host-name rows aggregated in memory until a flush
// writes them. Rows keep the order in which they were first made; a hash index over the
// whole row keys finds the row of a record without walking the table, and finding an
// existing row allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn {

// One traffic row. The sums are 64-bit so that a busy client's minute cannot wrap.
struct TFilterRec {
    std::uint32_t Source = 0;
    std::uint32_t Destination = 0;
    std::string DateTime;
    std::int64_t Transmitted = 0;
    std::int64_t Received = 0;
    std::uint32_t Device = 0;
    std::string RemoteIf;
    std::int32_t Port = 0;
    std::string User;
};

// One host name that a client asked for.
struct TDnsRec {
    std::uint32_t Client = 0;
    std::string HostName;
};

struct FilterKey {
    std::string_view DateTime;
    std::uint32_t Source;
    std::uint32_t Destination;
    std::uint32_t Device;
    std::string_view RemoteIf;
    std::int32_t Port;
    std::string_view User;
};

// Open addressing over row positions, at most half full.
class RowIndex {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    // Offers every row stored under the hash to match(row) in probe order, until match
    // returns true; returns that row, or kNone.
    template <class Match>
    std::uint32_t Find(std::uint64_t hash, Match&& match) const {
        if (slots_.empty()) return kNone;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const std::uint32_t row = slots_[i];
            if (row == kNone) return kNone;
            if (hashes_[i] == hash && match(row)) return row;
        }
    }
    void Insert(std::uint64_t hash, std::uint32_t row);
    // The most slots that a look-up walks: the longest distance of a row from the slot its
    // hash names, plus one (0 when empty). It stays small only while the hash spreads the
    // keys over the slots.
    std::size_t LongestProbe() const;
    // Empties the index and gives its memory back.
    void Release();

private:
    void Grow();
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> hashes_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

// Traffic rows, indexed by all seven key fields: rows that differ in the user alone (many
// users behind one address) do not share a probe chain. A dropped packet matches a row
// whatever its user and takes the first row made for its six other fields. When that row has
// no user, the whole key with the empty user finds it (one row per key); when it has one, a
// second index over the six fields holds it, and that index holds nothing else.
class FilterTable {
public:
    // Adds the counts to the row of the key, or appends a new row. When matchUser is false
    // the first row that matches on all other fields takes the counts (dropped packets).
    void Add(const FilterKey& key, std::int64_t transmitted, std::int64_t received,
             bool matchUser);
    // Hands over every row and leaves the table empty, its index given back.
    std::vector<TFilterRec> Take();
    // Hands over the rows of every minute bucket but the given one. The rows kept stay in
    // their order; when there is nothing to hand over, the table is not touched.
    std::vector<TFilterRec> TakeOtherMinutes(std::string_view keep);
    // Returns rows that could not be written; each adds to a row of the same key.
    void PutBack(std::vector<TFilterRec>&& rows);

    const std::vector<TFilterRec>& Rows() const { return rows_; }
    std::size_t Size() const { return rows_.size(); }
    bool Empty() const { return rows_.empty(); }
    // The longer of the two indexes' longest probes.
    std::size_t LongestProbe() const;

private:
    std::vector<TFilterRec> rows_;
    RowIndex byKey_;
    RowIndex firstWithUser_;
};

class DnsTable {
public:
    // Appends (client, host name) unless the pair is pending already; true when appended.
    bool Add(std::uint32_t client, std::string_view hostName);
    std::vector<TDnsRec> Take();
    void PutBack(std::vector<TDnsRec>&& rows);

    const std::vector<TDnsRec>& Rows() const { return rows_; }
    std::size_t Size() const { return rows_.size(); }
    bool Empty() const { return rows_.empty(); }
    std::size_t LongestProbe() const { return index_.LongestProbe(); }

private:
    std::vector<TDnsRec> rows_;
    RowIndex index_;
};

}  // namespace zabrn
