// The cache's quick check in-process, on trees around the sizes where it
// shares its queries among threads: every difference is found wherever it
// lies in the record (the first item, the middle, the last), and a tree
// put back as it was holds again.
#include "launcher/cache_times.h"
#include "tests/support/test_process.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const char CACHE_TIMES_TEST_KEY[PAYLOAD_KEY_LENGTH + 1] = "0123456789abcdef";

// A tree of folders f0, f1, ... with their files, items in all (folders
// and files, as the record counts them); its record lists the files in
// that order, so each folder comes just before its own files.
struct MarkedTree {
    std::wstring directory;
    std::vector<std::wstring> files; // relative, in the record's order
    std::vector<std::wstring> folders;
    CacheTree* tree = nullptr;
    HANDLE root = INVALID_HANDLE_VALUE;
    ~MarkedTree()
    {
        if (root != INVALID_HANDLE_VALUE)
            CloseHandle(root);
        cache_tree_free(tree);
    }
    bool holds() const { return cache_times_hold(tree, root, directory.c_str()); }
    void mark() const { cache_times_mark(tree, root); }
};

const uint64_t CACHE_TIMES_TEST_FILE_SIZE = 3;

void make_tree(MarkedTree* made, size_t items)
{
    made->directory = make_scratch_dir(L"cache_times_" + std::to_wstring(items));
    size_t folders = items < 80 ? 1 : items / 80;
    size_t files = items - folders;
    CacheRecordWriter record;
    cache_record_start(&record, CACHE_TIMES_TEST_KEY, nullptr, 0);
    for (size_t f = 0, written = 0; f < folders; f++) {
        std::wstring folder = L"f" + std::to_wstring(f);
        made->folders.push_back(folder);
        ASSERT_TRUE(CreateDirectoryW((made->directory + L"\\" + folder).c_str(), nullptr));
        for (size_t end = files * (f + 1) / folders; written < end; written++) {
            std::wstring name = folder + L"\\file" + std::to_wstring(written) + L".bin";
            write_file(made->directory + L"\\" + name, std::string(CACHE_TIMES_TEST_FILE_SIZE, 'x'));
            cache_record_add(&record, (const uint16_t*)name.c_str(), name.size(), CACHE_TIMES_TEST_FILE_SIZE);
            made->files.push_back(name);
        }
    }
    ASSERT_TRUE(cache_record_finish(&record));
    made->tree = cache_tree_parse(record.data, record.size, CACHE_TIMES_TEST_KEY);
    cache_record_free(&record);
    ASSERT_NE(made->tree, nullptr);
    ASSERT_EQ(cache_tree_items(made->tree), items);
    made->root = CreateFileW(made->directory.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(made->root, INVALID_HANDLE_VALUE);
    made->mark();
}

// A change to one item and the change back.
struct Difference {
    const char* what;
    std::function<void(const MarkedTree&)> apply, undo;
};

void grow(const MarkedTree& t, const std::wstring& file)
{
    set_file_size(t.directory + L"\\" + file, CACHE_TIMES_TEST_FILE_SIZE + 1);
}

void restore(const MarkedTree& t, const std::wstring& file)
{
    set_file_size(t.directory + L"\\" + file, CACHE_TIMES_TEST_FILE_SIZE);
}

// A file made and removed: the folder's time moves, its names stay.
void touch_folder(const MarkedTree& t, const std::wstring& folder)
{
    std::wstring scratch = t.directory + L"\\" + folder + L"\\scratch.tmp";
    write_file(scratch, "x");
    DeleteFileW(scratch.c_str());
}

TEST(CacheTimes, EveryDifferenceIsFoundWhereverItLiesOnOneThreadOrSeveral)
{
    if (!cache_times_apply())
        GTEST_SKIP() << "the quick check applies under Wine only; Windows lists the tree";
    const Difference differences[] = {
        {"the first file grown", [](const MarkedTree& t) { grow(t, t.files.front()); },
         [](const MarkedTree& t) { restore(t, t.files.front()); }},
        {"a file in the middle grown", [](const MarkedTree& t) { grow(t, t.files[t.files.size() / 2]); },
         [](const MarkedTree& t) { restore(t, t.files[t.files.size() / 2]); }},
        {"the last item, a file, grown", [](const MarkedTree& t) { grow(t, t.files.back()); },
         [](const MarkedTree& t) { restore(t, t.files.back()); }},
        {"the last file removed", [](const MarkedTree& t) { DeleteFileW((t.directory + L"\\" + t.files.back()).c_str()); },
         [](const MarkedTree& t) {
             write_file(t.directory + L"\\" + t.files.back(), std::string(CACHE_TIMES_TEST_FILE_SIZE, 'x'));
             t.mark();
         }},
        {"the last folder's time moved", [](const MarkedTree& t) { touch_folder(t, t.folders.back()); },
         [](const MarkedTree& t) { t.mark(); }},
    };
    // One thread, just below and at the size that takes a second thread,
    // and one that takes the most.
    for (size_t items : {12u, 511u, 512u, 2100u}) {
        SCOPED_TRACE("items " + std::to_string(items));
        MarkedTree t;
        make_tree(&t, items);
        ASSERT_TRUE(t.holds()) << "a tree as marked holds";
        for (const Difference& difference : differences) {
            SCOPED_TRACE(difference.what);
            difference.apply(t);
            EXPECT_FALSE(t.holds());
            difference.undo(t);
            EXPECT_TRUE(t.holds()) << "put back as it was";
        }
    }
}

} // namespace
