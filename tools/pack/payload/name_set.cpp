// Clashes among a payload's names through keyed hashes and one sorted array.
#include "tools/pack/payload/name_set.h"

#include "tools/pack/payload/names.h"

#include <algorithm>
#include <random>

namespace {

// Finds clashing names without keeping the names, only 64-bit hashes of them. add takes the names
// in entry order and records a hash for the full name and for the directories above it; seal then
// sorts them and tells whether a clash is possible. After seal, clash is given an entry's index
// and its name again and words the problem, if there is one. Folded hashes decide whether names
// are the same, while hashes of the exact spelling tell apart folders that differ only in case.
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
    // Each set draws its own key, so hashes from two sets cannot be compared.
    key_ = ((uint64_t)device() << 32) ^ device();
}

uint64_t PackNameSet::hash_state(uint64_t state) const
{
    return pack_mix(state ^ key_);
}

std::vector<uint64_t> PackNameSet::prefix_hashes(const std::u16string& name, bool fold) const
{
    std::vector<uint64_t> hashes;
    uint64_t state = key_;
    for (char16_t unit : name) {
        char16_t folded = !fold         ? unit
                          : unit < 0x80 ? (unit >= u'a' && unit <= u'z' ? (char16_t)(unit - 0x20) : unit)
                                        : pack_fold_unit(unit);
        // The hash is taken before the backslash is mixed in, so the folder in LIB\A has the same
        // hash as a file named LIB, which is what lets the two be matched.
        if (folded == u'\\')
            hashes.push_back(hash_state(state));
        state = (state ^ folded) * PACK_HASH_MULTIPLIER;
    }
    // The last hash always covers the full name, so the list is never empty and back() is valid
    // for callers.
    hashes.push_back(hash_state(state));
    return hashes;
}

void PackNameSet::add(const std::u16string& name)
{
    std::vector<uint64_t> hashes = prefix_hashes(name);
    std::vector<uint64_t> spelled = prefix_hashes(name, false);
    order_.push_back(hashes.back());
    hashes.pop_back();
    spelled.pop_back();
    if (dirs_complete_) {
        size_t same = 0;
        // Leading folders spelled as in the previous entry are already recorded. After lib\a\x,
        // the name lib\b\y matches at level 0 and adds only lib\b.
        while (same < spelled.size() && same < last_dirs_.size() && spelled[same] == last_dirs_[same])
            same++;
        for (size_t level = same; level < hashes.size(); level++)
            dirs_.push_back({hashes[level], order_.size() - 1, spelled[level]});
        if (dirs_.size() > PACK_DIR_HASH_LIMIT) {
            dirs_complete_ = false;
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            // From here on seal answers true, because the folders can no longer be ruled out.
            std::vector<Dir>().swap(dirs_);
        }
    }
    last_dirs_.swap(spelled);
}

const PackNameSet::Dir* PackNameSet::first_dir(uint64_t dir) const
{
    auto found = std::lower_bound(dirs_.begin(), dirs_.end(), Dir{dir, 0, 0});
    return found != dirs_.end() && found->folded == dir ? &*found : nullptr;
}

bool PackNameSet::seal()
{
    sorted_.clear();
    sorted_.reserve(order_.size());
    // Pairing each hash with its index makes equal hashes sort by entry, so first_with finds the
    // earliest one.
    for (uint64_t i = 0; i < order_.size(); i++)
        sorted_.emplace_back(order_[i], i);
    std::sort(sorted_.begin(), sorted_.end());
    if (!dirs_complete_)
        return true;
    for (size_t i = 1; i < sorted_.size(); i++) {
        if (sorted_[i].first == sorted_[i - 1].first)
            return true;
    }
    std::sort(dirs_.begin(), dirs_.end());
    for (size_t i = 0; i < dirs_.size(); i++) {
        if (first_with(dirs_[i].folded) >= 0)
            return true;
        // Comparing neighbours is enough: if a folder has two spellings, they meet somewhere
        // within its sorted group.
        if (i > 0 && dirs_[i].folded == dirs_[i - 1].folded && dirs_[i].spelled != dirs_[i - 1].spelled)
            return true;
    }
    std::vector<Dir>().swap(dirs_);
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
    std::vector<uint64_t> spelled = prefix_hashes(name, false);
    int64_t first = first_with(hashes.back());
    // Only the later entry of a pair is reported; the earliest finds itself and passes. Entry
    // numbers in messages count from 1.
    if (first >= 0 && (uint64_t)first < index)
        return "appears twice (names differ in case only or are equal): entry " + std::to_string(first + 1) +
               " has it too";
    size_t cut = 0;
    for (size_t level = 0; level + 1 < hashes.size(); level++) {
        // From the second level on, the search starts one past the last backslash: for lib\a\x cut
        // is 3, then 5.
        cut = name.find(u'\\', cut + (level > 0));
        int64_t file = first_with(hashes[level]);
        if (file >= 0)
            return "needs '" + pack_utf16_to_utf8(name.substr(0, cut)) + "' as a directory, but entry " +
                   std::to_string(file + 1) + " is a file of that name";
        const Dir* first_spelling = first_dir(hashes[level]);
        if (first_spelling != nullptr && first_spelling->spelled != spelled[level])
            return "has the folder '" + pack_utf16_to_utf8(name.substr(0, cut)) + "', which entry " +
                   std::to_string(first_spelling->entry + 1) +
                   " spells in another case (Windows makes them one folder)";
    }
    return std::string();
}

bool PackNameSet::same(uint64_t index, const std::u16string& name) const
{
    // Compares folded hashes, so a name that differs only in case counts as the same; an index out
    // of range gives false.
    return index < order_.size() && order_[index] == prefix_hashes(name).back();
}
