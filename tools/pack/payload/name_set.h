// The names of a payload that is read more than once: no name twice (in
// any case), no name that is a file and also a directory of another, no
// directory spelled in two cases (Windows makes them one folder), and on a
// later reading the very names that were checked, in the same order.
// Names are kept as keyed 64-bit hashes of their folded form, never as
// text: 24 bytes an entry, plus 24 for each directory (its hashes folded
// and as spelled, and the entry that brought it; at most
// PACK_DIR_HASH_LIMIT of them), and time O(levels + log n) an entry. Equal
// names have equal hashes, so no clash is missed; two different names that
// hash alike are reported as a clash, which with a random key no payload
// can arrange.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Directories kept from the first reading (48 MB). Each entry adds
// those of its levels that differ from the entry before, so a payload in
// the packer's order adds about one per folder; past the limit the second
// reading decides whether a file is also a directory, and directories
// spelled in two cases are no longer told apart.
#define PACK_DIR_HASH_LIMIT (2u << 20)

class PackNameSet {
public:
    PackNameSet();
    // The first reading: every name in payload order.
    void add(const std::u16string& name);
    // Ends the first reading; true when the names may clash and a second
    // reading must find where (false: no clash, no second reading needed).
    bool seal();
    uint64_t size() const { return order_.size(); }
    // The second reading: why the name of entry index (from 0) clashes with
    // another entry, or an empty string.
    std::string clash(uint64_t index, const std::u16string& name) const;
    // Whether name is the one the first reading saw at index.
    bool same(uint64_t index, const std::u16string& name) const;

private:
    uint64_t hash_state(uint64_t state) const;
    // The hashes of the name's directory levels ("a", "a\b" of "a\b\c"),
    // then of the whole name last; folded, or as spelled.
    std::vector<uint64_t> prefix_hashes(const std::u16string& name, bool folded = true) const;
    // A directory as the first reading saw it, in the order (folded, entry).
    struct Dir {
        uint64_t folded;
        uint64_t entry;
        uint64_t spelled;
        bool operator<(const Dir& other) const
        {
            return folded != other.folded ? folded < other.folded : entry < other.entry;
        }
    };
    // The first entry's directory of folded hash dir, or null.
    const Dir* first_dir(uint64_t dir) const;
    // The smallest index of an entry whose whole name has this hash, or -1.
    int64_t first_with(uint64_t hash) const;

    uint64_t key_;
    std::vector<uint64_t> order_;                         // hash by entry
    std::vector<std::pair<uint64_t, uint64_t>> sorted_;  // (hash, entry)
    std::vector<Dir> dirs_;                               // sorted when sealed
    std::vector<uint64_t> last_dirs_;                     // the entry before's, as spelled
    bool dirs_complete_ = true;
};
