// Fuzz target: the packer's reading of a stub it is given. The input is the
// whole file; a stub that is accepted is then planned for payloads of a few
// sizes and checksummed, and the plan must stay inside the file's bounds.
// The same bytes are read as a DLL too: its exports and imports, and its
// debug sections dropped.
#include "fuzz/fuzz_support.h"
#include "tools/pack/base/little_endian.h"
#include "tools/pack/pe/debug_strip.h"
#include "tools/pack/pe/image.h"
#include "tools/pack/pe/module.h"

#include <algorithm>
#include <vector>

static const uint64_t pe_payload_sizes[] = {1, 4096, 1u << 20, 0xFFFFFFFFu, 1ull << 40};

// A resource section in front of the payload lies between the kept bytes
// and the payload, in the file and in memory.
static void pe_check_resource_plan(PeStub stub)
{
    for (uint32_t resource_size : {1u, 70000u}) {
        if (!pe_plan_resources(stub, resource_size).empty())
            continue;
        if (stub.resource_offset < stub.copy_size ||
            (uint64_t)stub.resource_offset + resource_size > stub.payload_offset ||
            (uint64_t)stub.resource_address + resource_size > stub.payload_address)
            fuzz_finding("the resource section overlaps the kept bytes or the payload");
        std::vector<uint8_t> headers;
        if (pe_payload_headers(stub, 4096, headers).empty() && headers.size() != stub.headers.size())
            fuzz_finding("the new headers changed size");
    }
}

static void pe_check_plan(const PeStub& stub, size_t size)
{
    pe_check_resource_plan(stub);
    if (stub.headers.size() != stub.size_of_headers || stub.size_of_headers > size)
        fuzz_finding("the headers kept do not match the headers read");
    if (stub.copy_size > size || stub.payload_offset < stub.copy_size)
        fuzz_finding("the kept bytes or the payload's place lie outside the file");
    for (uint64_t payload_size : pe_payload_sizes) {
        std::vector<uint8_t> headers;
        if (!pe_payload_headers(stub, payload_size, headers).empty())
            continue;
        if (headers.size() != stub.headers.size())
            fuzz_finding("the new headers changed size");
        if (pe_payload_end(stub, payload_size) + stub.symbol_size > UINT32_MAX)
            fuzz_finding("an accepted payload ends beyond 4 GiB");
        PeChecksum checksum = pe_checksum_start(stub);
        pe_checksum_update(checksum, headers.data(), headers.size());
        pe_store_checksum(stub, headers, pe_checksum_finish(checksum));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_catch_abort();
    std::vector<uint8_t> bytes(data, data + size);
    PeModule module;
    pe_read_module(pe_memory_reader(bytes), bytes.size(), module);
    // Stripping only ever drops what follows the kept sections.
    std::vector<uint8_t> stripped;
    if (pe_strip_debug(bytes, stripped) && (stripped.size() > bytes.size() || stripped.empty()))
        fuzz_finding("a stripped image is not a shorter one");
    static PeStub stub;
    size_t prefix = std::min<size_t>(size, PE_HEADER_LIMIT);
    if (!pe_read_stub(data, prefix, size, stub).empty())
        return 0;
    if (stub.symbol_offset != 0) {
        // The packer reads the string table's length from the file the same way.
        if (stub.string_table_offset + 4 > size)
            fuzz_finding("a symbol table past the end of the file was accepted");
        uint32_t length = le_read32(data + stub.string_table_offset);
        if (!pe_check_symbols(stub, length).empty())
            return 0;
    }
    pe_check_plan(stub, size);
    PeChecksum checksum = pe_checksum_start(stub);
    pe_checksum_update(checksum, data, size);
    (void)pe_checksum_finish(checksum);
    return 0;
}
