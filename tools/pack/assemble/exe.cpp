// The packed executable: stub copy, resources, payload section, the
// payload's key, headers, checksum.
#include "tools/pack/assemble/exe.h"

#include "image_config/key_record.h"
#include "payload/payload_key.h"

#include "tools/pack/base/error.h"
#include "tools/pack/base/little_endian.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/elf/linux_build.h"
#include "tools/pack/elf/linux_read.h"
#include "tools/pack/host/host.h"
#include "tools/pack/pe/image.h"
#include "tools/pack/pe/resources.h"
#include "tools/pack/pe/stub_mark.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace fs = std::filesystem;

namespace {

// The output file and the checksum of every byte written to it, taken as
// the bytes go out so the file is never read back. The headers are rewritten
// at the end, so their first bytes count as zeros here and the final headers
// join the sum then.
struct PackExeOutput final : PayloadSink {
    PackExeOutput(PackOutput& out, const PeStub& stub)
        : file(out), checksum(pe_checksum_start(stub)), header_size(stub.headers.size())
    {
    }

    void write(const uint8_t* data, size_t size) override
    {
        pack_output_write(file, data, size);
        if (checksum.offset < header_size) {
            size_t skip = (size_t)std::min<uint64_t>(size, header_size - checksum.offset);
            pe_checksum_zeros(checksum, skip);
            data += skip;
            size -= skip;
        }
        pe_checksum_update(checksum, data, size);
    }

    PackOutput& file;
    PeChecksum checksum;
    uint64_t header_size;
};

PeStub pack_read_stub(PackInput& input)
{
    std::vector<uint8_t> prefix = pack_input_headers(input, "stub");
    PeStub stub;
    std::string problem = pe_read_stub(prefix.data(), prefix.size(), input.size, stub);
    if (problem.empty() && stub.symbol_offset != 0) {
        uint8_t size[4];
        pack_input_seek(input, stub.string_table_offset);
        if (pack_input_read(input, size, 4) != 4)
            throw PackError("stub '" + input.shown + "' shrank while it was read");
        problem = pe_check_symbols(stub, le_read32(size));
    }
    // Only a launcher of this packer's format reads what it writes: another
    // executable given as the stub would run as itself.
    if (problem.empty())
        problem = pack_launcher_mark_problem(input);
    if (!problem.empty())
        throw PackError("stub '" + input.shown + "' " + problem);
    return stub;
}

void pack_copy_range(PackInput& input, uint64_t offset, uint64_t end, PackExeOutput& output, uint8_t* buffer)
{
    pack_input_seek(input, offset);
    while (offset < end) {
        size_t want = (size_t)std::min<uint64_t>(end - offset, PACK_IO_CHUNK);
        if (pack_input_read(input, buffer, want) != want)
            throw PackError("stub '" + input.shown + "' shrank while it was read");
        output.write(buffer, want);
        offset += want;
    }
}

void pack_write_zeros(PackExeOutput& output, uint64_t count)
{
    static const uint8_t zeros[4096] = {0};
    while (count > 0) {
        size_t n = (size_t)std::min<uint64_t>(count, sizeof zeros);
        output.write(zeros, n);
        count -= n;
    }
}

// The resource section's bytes, planned into stub: the stub's tree with the
// edit applied and the payload's key. A stub packed before brings its own
// resource section, which is written anew (its key replaced). The key's
// record holds zeros here, which read as no key: its digits are known only
// once the payload has gone out, and take their place then, at key_offset
// in the file. A stub without resources given no edit gets no section, and
// so no key: its launcher hashes the payload.
struct PackExeResources {
    std::vector<uint8_t> bytes;
    uint64_t key_offset = 0;
};

PackExeResources pack_exe_resources(PackInput& input, PeStub& stub, const PackResourceEdit& edit)
{
    PackExeResources resources;
    if (!edit && !stub.has_resources)
        return resources;
    std::vector<ResEntry> tree = pack_read_resources(input, "stub");
    if (edit)
        edit(tree);
    const ResKey key_type = res_id(RES_TYPE_RCDATA);
    const ResKey key_name = res_name(u"" IMAGE_CONFIG_KEY_RESOURCE);
    res_set(tree, key_type, key_name, std::vector<uint8_t>(KEY_RECORD_SIZE, 0));
    size_t key_index = (size_t)(res_find_entry(tree, key_type, key_name) - tree.data());
    std::vector<size_t> placed;
    // The size does not depend on where the section maps.
    std::string problem = res_write(tree, 0, resources.bytes);
    if (problem.empty())
        problem = pe_plan_resources(stub, (uint32_t)std::min<size_t>(resources.bytes.size(), UINT32_MAX));
    if (problem.empty())
        problem = res_write(tree, stub.resource_address, resources.bytes, &placed);
    if (!problem.empty())
        throw PackError("stub '" + input.shown + "' " + problem);
    resources.key_offset = stub.resource_offset + placed[key_index];
    return resources;
}

// The payload's bytes on their way out, hashed as they pass.
struct PackKeyedPayload final : PayloadSink {
    explicit PackKeyedPayload(PayloadSink& out) : sink(out) { payload_key_stream_start(&stream); }
    void write(const uint8_t* data, size_t size) override
    {
        payload_key_stream_add(&stream, data, size);
        sink.write(data, size);
    }
    PayloadSink& sink;
    PayloadKeyStream stream;
};

// The key's digits over the zeros written in their place; they join the
// checksum, which took those zeros, as the headers do.
void pack_exe_store_key(PackOutput& output, PackExeOutput& exe, const PeStub& stub, uint64_t offset,
                        const PayloadKeyStream& stream)
{
    char key[PAYLOAD_KEY_LENGTH + 1];
    payload_key_format(payload_key_stream_end(&stream), key);
    pack_output_seek(output, offset);
    pack_output_write(output, key, KEY_RECORD_SIZE);
    pe_checksum_merge(exe.checksum, pe_checksum_region(stub, offset, (const uint8_t*)key, KEY_RECORD_SIZE));
}

void pack_exe_write(const fs::path& stub_path, const fs::path& output_path,
                    const std::function<uint64_t(PayloadSink&)>& write_payload, const PackResourceEdit& edit)
{
    PackInput input = pack_input_open(stub_path);
    PackOutput output;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[PACK_IO_CHUNK]);
    try {
        PeStub stub = pack_read_stub(input);
        PackExeResources resources = pack_exe_resources(input, stub, edit);
        output = pack_output_create(output_path);
        PackExeOutput exe(output, stub);
        // The headers among these bytes are rewritten at the end.
        pack_copy_range(input, 0, stub.copy_size, exe, buffer.get());
        if (!resources.bytes.empty()) {
            pack_write_zeros(exe, stub.resource_offset - stub.copy_size);
            exe.write(resources.bytes.data(), resources.bytes.size());
            uint64_t end = stub.resource_offset + resources.bytes.size();
            // The stub's relocations, behind the resources that took the
            // place of its own.
            if (stub.own_resources >= 0) {
                const PeSection& relocations = stub.sections[(size_t)stub.own_resources + 1];
                pack_write_zeros(exe, stub.relocation_offset - end);
                pack_copy_range(input, relocations.raw_offset, (uint64_t)relocations.raw_offset + relocations.raw_size,
                                exe, buffer.get());
                end = (uint64_t)stub.relocation_offset + relocations.raw_size;
            }
            pack_write_zeros(exe, stub.payload_offset - end);
        } else {
            pack_write_zeros(exe, stub.payload_offset - stub.copy_size);
        }
        PackKeyedPayload payload(exe);
        uint64_t payload_size = write_payload(payload);
        std::vector<uint8_t> headers;
        std::string problem = pe_payload_headers(stub, payload_size, headers);
        if (!problem.empty())
            throw PackError(problem);
        pack_write_zeros(exe, pe_payload_end(stub, payload_size) - stub.payload_offset - payload_size);
        pack_copy_range(input, stub.symbol_offset, stub.symbol_offset + stub.symbol_size, exe, buffer.get());
        pack_input_close(input);
        if (!resources.bytes.empty())
            pack_exe_store_key(output, exe, stub, resources.key_offset, payload.stream);
        PeChecksum header_sum = pe_checksum_start(stub);
        pe_checksum_update(header_sum, headers.data(), headers.size());
        pe_checksum_merge(exe.checksum, header_sum);
        pe_store_checksum(stub, headers, pe_checksum_finish(exe.checksum));
        pack_output_seek(output, 0);
        pack_output_write(output, headers.data(), headers.size());
        pack_output_commit(output);
    } catch (...) {
        pack_input_close(input);
        pack_output_discard(output);
        throw;
    }
}

}  // namespace

void pack_exe_build(const fs::path& stub, const std::vector<PackSource>& sources, const PayloadOptions& options,
                    const fs::path& output, const PayloadProgressFn& progress, const PackResourceEdit& edit)
{
    pack_exe_write(
        stub, output, [&](PayloadSink& sink) { return payload_write_sources(sink, sources, options, progress); },
        edit);
}

void pack_exe_attach(const fs::path& stub, PackInput& payload, const fs::path& output, const PackResourceEdit& edit)
{
    if (linux_attach(stub, payload, output))
        return;
    pack_exe_write(stub, output, [&](PayloadSink& sink) { return payload_copy_packed(sink, payload); }, edit);
}

std::string pack_launcher_mark_problem(PackInput& input)
{
    std::string linux_problem;
    if (linux_mark_problem(input, linux_problem))
        return linux_problem;
    PeReadFn read = [&input](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        pack_input_seek(input, offset);
        return pack_input_read(input, buffer, size);
    };
    return stub_mark_problem(read, input.size);
}

fs::path pack_default_stub(bool windowed)
{
    const char* name = windowed ? "molber-launcher-windowed.exe" : "molber-launcher.exe";
    return (pack_self_path().parent_path() / ".." / "share" / "molber" / name).lexically_normal();
}

std::string pack_launcher_kind(PackInput& input)
{
    if (linux_input_is_elf(input))
        return "Linux console";
    std::vector<uint8_t> prefix = pack_input_headers(input, std::string());
    return pe_launcher_kind(pe_subsystem(prefix.data(), prefix.size()));
}

std::string pack_launcher_kind(const fs::path& exe)
{
    PackInputOwner file(exe);
    return pack_launcher_kind(file.input);
}
