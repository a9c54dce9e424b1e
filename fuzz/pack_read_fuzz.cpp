// Fuzz target: the packer's reading of a packed executable it is given, as
// list, verify and extract do: find the payload section, then decode and
// check the whole payload. The input is the file. Every entry must hand out
// exactly the bytes its size declares; a refusal is a message or a PackError,
// never a fault.
#include "fuzz/fuzz_support.h"
#include "tools/pack/base/error.h"
#include "tools/pack/cli/read_commands.h"
#include "tools/pack/payload/name_set.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/payload/scan.h"
#include "tools/pack/pe/image.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

// A small payload can expand without end; past this the input is dropped.
static const uint64_t read_budget = 16u << 20;

struct ReadBudgetSpent {};

struct ReadChecker : PayloadVisitor {
    PackNameSet names;
    std::vector<std::u16string> kept;  // the first names, for the clash checks
    uint64_t declared = 0;
    uint64_t seen = 0;
    uint64_t total = 0;
    bool open = false;

    std::string entry_begin(const std::u16string& name, uint64_t size) override
    {
        if (open)
            fuzz_finding("an entry began before the last one ended");
        (void)pack_name_problem(name);
        (void)pack_extract_name_problem(name);
        (void)pack_printable(pack_utf16_to_utf8(name));
        names.add(name);
        if (kept.size() < 64)
            kept.push_back(name);
        open = true;
        declared = size;
        seen = 0;
        return std::string();
    }
    void entry_data(const uint8_t* bytes, size_t size) override
    {
        if (!open || seen + size > declared)
            fuzz_finding("more data than the entry declares");
        volatile uint8_t sink = size > 0 ? bytes[0] ^ bytes[size - 1] : 0;
        (void)sink;
        seen += size;
        total += size;
        if (total > read_budget)
            throw ReadBudgetSpent();
    }
    void entry_end() override
    {
        if (!open || seen != declared)
            fuzz_finding("an entry ended short of its size");
        open = false;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_catch_abort();
    if (size == 0)
        return 0;
    PayloadPlace place;
    if (!payload_find_section(data, std::min<size_t>(size, PE_HEADER_LIMIT), size, place).empty())
        return 0;
    if (place.offset > size || place.size > size - place.offset)
        fuzz_finding("the payload section lies outside the file");
    PackInput input;
    input.file = fmemopen((void*)data, size, "rb");
    input.size = size;
    input.shown = "fuzz input";
    ReadChecker checker;
    PayloadSummary summary;
    try {
        std::string problem = payload_scan(input, place, &checker, summary);
        if (problem.empty() && checker.open)
            fuzz_finding("a payload was accepted inside an entry");
        if (problem.empty() && summary.content_bytes != checker.total)
            fuzz_finding("the summary's byte count differs from the bytes handed out");
        // The second reading of extract and verify: each name is the one
        // recorded, and one seen twice is a clash.
        checker.names.seal();
        for (size_t i = 0; i < checker.kept.size(); i++) {
            if (!checker.names.same(i, checker.kept[i]))
                fuzz_finding("a name differs from itself on the second reading");
            std::string clash = checker.names.clash(i, checker.kept[i]);
            for (size_t j = 0; j < i && clash.empty(); j++) {
                if (pack_fold_name(checker.kept[j]) == pack_fold_name(checker.kept[i]))
                    fuzz_finding("a name seen twice is no clash");
            }
        }
    } catch (const PackError&) {
    } catch (const ReadBudgetSpent&) {
    }
    fclose(input.file);
    return 0;
}
