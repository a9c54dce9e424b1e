// Clashes among a payload's names through keyed hashes and one sorted array.
#include "tools/pack/payload/name_set.h"

#include "tools/pack/payload/names.h"

#include <algorithm>
#include <random>

namespace {

const uint64_t PACK_HASH_MULTIPLIER = 0x100000001B3ull;

// The finalizer of splitmix64: every bit of the state reaches every bit of
// the hash.
uint64_t pack_mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

PackNameSet::PackNameSet()
{
    std::random_device device;
    key_ = ((uint64_t)device() << 32) ^ device();
}

uint64_t PackNameSet::hash_state(uint64_t state) const
{
    return pack_mix(state ^ key_);
}

std::vector<uint64_t> PackNameSet::prefix_hashes(const std::u16string& name) const
{
    std::vector<uint64_t> hashes;
    uint64_t state = key_;
    for (char16_t unit : name) {
        char16_t folded = unit < 0x80 ? (unit >= u'a' && unit <= u'z' ? (char16_t)(unit - 0x20) : unit)
                                      : pack_fold_unit(unit);
        if (folded == u'\\')
            hashes.push_back(hash_state(state));
        state = (state ^ folded) * PACK_HASH_MULTIPLIER;
    }
    hashes.push_back(hash_state(state));
    return hashes;
}

void PackNameSet::add(const std::u16string& name)
{
    std::vector<uint64_t> hashes = prefix_hashes(name);
    order_.push_back(hashes.back());
    hashes.pop_back();
    if (dirs_complete_) {
        size_t same = 0;
        while (same < hashes.size() && same < last_dirs_.size() && hashes[same] == last_dirs_[same])
            same++;
        dirs_.insert(dirs_.end(), hashes.begin() + (long)same, hashes.end());
        if (dirs_.size() > PACK_DIR_HASH_LIMIT) {
            dirs_complete_ = false;
            std::vector<uint64_t>().swap(dirs_);
        }
    }
    last_dirs_.swap(hashes);
}

bool PackNameSet::seal()
{
    sorted_.clear();
    sorted_.reserve(order_.size());
    for (uint64_t i = 0; i < order_.size(); i++)
        sorted_.emplace_back(order_[i], i);
    std::sort(sorted_.begin(), sorted_.end());
    if (!dirs_complete_)
        return true;
    for (size_t i = 1; i < sorted_.size(); i++) {
        if (sorted_[i].first == sorted_[i - 1].first)
            return true;
    }
    for (uint64_t dir : dirs_) {
        if (first_with(dir) >= 0)
            return true;
    }
    std::vector<uint64_t>().swap(dirs_);
    return false;
}

int64_t PackNameSet::first_with(uint64_t hash) const
{
    auto found = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(hash, (uint64_t)0));
    return found != sorted_.end() && found->first == hash ? (int64_t)found->second : -1;
}

std::string PackNameSet::clash(uint64_t index, const std::u16string& name) const
{
    std::vector<uint64_t> hashes = prefix_hashes(name);
    int64_t first = first_with(hashes.back());
    if (first >= 0 && (uint64_t)first < index)
        return "appears twice (names differ in case only or are equal): entry " + std::to_string(first + 1) +
               " has it too";
    size_t cut = 0;
    for (size_t level = 0; level + 1 < hashes.size(); level++) {
        cut = name.find(u'\\', cut + (level > 0));
        int64_t file = first_with(hashes[level]);
        if (file >= 0)
            return "needs '" + pack_utf16_to_utf8(name.substr(0, cut)) + "' as a directory, but entry " +
                   std::to_string(file + 1) + " is a file of that name";
    }
    return std::string();
}

bool PackNameSet::same(uint64_t index, const std::u16string& name) const
{
    return index < order_.size() && order_[index] == prefix_hashes(name).back();
}
