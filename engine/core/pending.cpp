#include "pending.h"

#include <algorithm>
#include <functional>

namespace zabrn {

namespace {

// The finalizer of splitmix64 (a variant of MurmurHash3's): a bijection of 64-bit words in
// which each input bit flips each output bit with a probability close to one half, so that
// the low bits from which the index probes depend on every bit of the key.
std::uint64_t Avalanche(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Folds one more word of the key into the hash. The integer fields go in two to a word,
// without loss, and the finalizer is a bijection: keys that differ in one such word never
// share a hash, however alike their addresses and ports are.
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) { return Avalanche(h ^ v); }

// The hash of the six key fields besides the user: that of the index of first rows with a
// user, and the start of the whole key's.
std::uint64_t HashBesidesUser(const FilterKey& k) {
    std::uint64_t h = std::hash<std::string_view>{}(k.DateTime);
    h = Mix(h, (static_cast<std::uint64_t>(k.Source) << 32) | k.Destination);
    h = Mix(h, (static_cast<std::uint64_t>(k.Device) << 32) | static_cast<std::uint32_t>(k.Port));
    return Mix(h, std::hash<std::string_view>{}(k.RemoteIf));
}

std::uint64_t HashWithUser(std::uint64_t besidesUser, std::string_view user) {
    return Mix(besidesUser, std::hash<std::string_view>{}(user));
}

std::uint64_t HashDns(std::uint32_t client, std::string_view host) {
    return Mix(std::hash<std::string_view>{}(host), client);
}

FilterKey KeyOf(const TFilterRec& r) {
    return {r.DateTime, r.Source, r.Destination, r.Device, r.RemoteIf, r.Port, r.User};
}

bool SameBesidesUser(const TFilterRec& r, const FilterKey& k) {
    return r.Source == k.Source && r.Destination == k.Destination && r.Device == k.Device &&
           r.Port == k.Port && r.DateTime == k.DateTime && r.RemoteIf == k.RemoteIf;
}

}  // namespace

void RowIndex::Release() {
    std::vector<std::uint32_t>().swap(slots_);
    std::vector<std::uint64_t>().swap(hashes_);
    mask_ = 0;
    count_ = 0;
}

std::size_t RowIndex::LongestProbe() const {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i] != kNone) longest = std::max(longest, ((i - (hashes_[i] & mask_)) & mask_) + 1);
    return longest;
}

void RowIndex::Grow() {
    const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<std::uint32_t> oldSlots(size, kNone);
    std::vector<std::uint64_t> oldHashes(size, 0);
    oldSlots.swap(slots_);
    oldHashes.swap(hashes_);
    mask_ = size - 1;
    for (std::size_t i = 0; i < oldSlots.size(); ++i) {
        if (oldSlots[i] == kNone) continue;
        std::size_t j = oldHashes[i] & mask_;
        while (slots_[j] != kNone) j = (j + 1) & mask_;
        slots_[j] = oldSlots[i];
        hashes_[j] = oldHashes[i];
    }
}

void RowIndex::Insert(std::uint64_t hash, std::uint32_t row) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    std::size_t j = hash & mask_;
    while (slots_[j] != kNone) j = (j + 1) & mask_;
    slots_[j] = row;
    hashes_[j] = hash;
    ++count_;
}

void FilterTable::Add(const FilterKey& key, std::int64_t transmitted, std::int64_t received,
                      bool matchUser) {
    const std::uint64_t besidesUser = HashBesidesUser(key);
    const auto sameBesidesUser = [&](std::uint32_t row) { return SameBesidesUser(rows_[row], key); };
    const auto withUser = [&](std::string_view user) {
        return [&, user](std::uint32_t row) { return sameBesidesUser(row) && rows_[row].User == user; };
    };
    // The first row made for the six fields besides the user, or kNone.
    const auto firstBesidesUser = [&] {
        const std::uint32_t withUserFirst = firstWithUser_.Find(besidesUser, sameBesidesUser);
        if (withUserFirst != RowIndex::kNone) return withUserFirst;
        return byKey_.Find(HashWithUser(besidesUser, {}), withUser({}));
    };
    const std::uint64_t hash = HashWithUser(besidesUser, key.User);
    const std::uint32_t found = matchUser ? byKey_.Find(hash, withUser(key.User)) : firstBesidesUser();
    if (found != RowIndex::kNone) {
        rows_[found].Transmitted += transmitted;
        rows_[found].Received += received;
        return;
    }
    const auto row = static_cast<std::uint32_t>(rows_.size());
    // A drop that found nothing has learnt already that this row is the first of its fields.
    if (!key.User.empty() && (!matchUser || firstBesidesUser() == RowIndex::kNone))
        firstWithUser_.Insert(besidesUser, row);
    rows_.push_back({key.Source, key.Destination, std::string(key.DateTime), transmitted, received,
                     key.Device, std::string(key.RemoteIf), key.Port, std::string(key.User)});
    byKey_.Insert(hash, row);
}

std::size_t FilterTable::LongestProbe() const {
    return std::max(byKey_.LongestProbe(), firstWithUser_.LongestProbe());
}

std::vector<TFilterRec> FilterTable::Take() {
    std::vector<TFilterRec> taken;
    taken.swap(rows_);
    byKey_.Release();
    firstWithUser_.Release();
    return taken;
}

std::vector<TFilterRec> FilterTable::TakeOtherMinutes(std::string_view keep) {
    // While the database is away this runs at every save tick, mostly over a table of the
    // current minute alone: that finds nothing to take, and leaves rows and index as they are.
    const bool others = std::any_of(rows_.begin(), rows_.end(), [&](const TFilterRec& r) { return r.DateTime != keep; });
    if (!others) return {};
    std::vector<TFilterRec> all = Take();
    std::vector<TFilterRec> taken;
    for (auto& r : all) {
        if (r.DateTime == keep)
            Add(KeyOf(r), r.Transmitted, r.Received, true);
        else
            taken.push_back(std::move(r));
    }
    return taken;
}

void FilterTable::PutBack(std::vector<TFilterRec>&& rows) {
    for (auto& r : rows) Add(KeyOf(r), r.Transmitted, r.Received, true);
}

bool DnsTable::Add(std::uint32_t client, std::string_view hostName) {
    const std::uint64_t hash = HashDns(client, hostName);
    const std::uint32_t found = index_.Find(hash, [&](std::uint32_t row) {
        return rows_[row].Client == client && rows_[row].HostName == hostName;
    });
    if (found != RowIndex::kNone) return false;
    rows_.push_back({client, std::string(hostName)});
    index_.Insert(hash, static_cast<std::uint32_t>(rows_.size() - 1));
    return true;
}

std::vector<TDnsRec> DnsTable::Take() {
    std::vector<TDnsRec> taken;
    taken.swap(rows_);
    index_.Release();
    return taken;
}

void DnsTable::PutBack(std::vector<TDnsRec>&& rows) {
    for (auto& r : rows) Add(r.Client, r.HostName);
}

}  // namespace zabrn
