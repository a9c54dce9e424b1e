// Fuzz target: the launcher's reader of a program entry's stored
// configuration, which comes from the image. The input is the resource's
// bytes. What is accepted must be what the packer writes: the kind, then
// each argument with its terminator inside the text, none with a stray
// brace; written again it reads back the same, and every argument expands
// {RUN_DIR} to the exact length, or is refused whole when it does not fit.
#include "fuzz/fuzz_support.h"
#include "image_config/entry_record.h"

#include <memory>
#include <string>
#include <vector>

static const wchar_t fuzz_run_dir[] = L"C:\\Users\\u\\AppData\\Local\\Temp\\onefile_1_2_3";

static size_t fuzz_count_run_dir(const std::wstring& text)
{
    size_t count = 0;
    for (size_t at = text.find(L"" ENTRY_CONFIG_RUN_DIR); at != std::wstring::npos;
         at = text.find(L"" ENTRY_CONFIG_RUN_DIR, at + 9))
        count++;
    return count;
}

static void fuzz_check_expansion(const std::wstring& arg)
{
    size_t dir_length = sizeof fuzz_run_dir / sizeof fuzz_run_dir[0] - 1;
    size_t wanted = arg.size() + fuzz_count_run_dir(arg) * (dir_length - 9);
    std::vector<wchar_t> out(wanted + 1, L'#');
    if (!entry_config_expand(out.data(), out.size(), arg.c_str(), fuzz_run_dir) || out[wanted] != 0 ||
        std::wstring(out.data()).size() != wanted)
        fuzz_finding("an argument did not expand to its exact length");
    if (wanted > 0 && (entry_config_expand(out.data(), wanted, arg.c_str(), fuzz_run_dir) || out[0] != 0))
        fuzz_finding("an expansion one unit too long was not refused whole");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<EntryConfig> config(new EntryConfig);
    static std::unique_ptr<EntryConfig> again(new EntryConfig);
    if (!entry_config_parse(data, size, config.get())) {
        if (config->is_exe || config->arg_count != 0)
            fuzz_finding("a refused configuration was left half read");
        return 0;
    }
    std::vector<uint8_t> written = {'e', 0, 'x', 0, 'e', 0, 0, 0};
    for (size_t i = 0; i < config->arg_count; i++) {
        std::wstring arg = entry_config_arg(config.get(), i);
        if (config->arg_offsets[i] + arg.size() >= size / 2)
            fuzz_finding("an argument runs past the stored text");
        if (entry_config_bad_brace(arg.c_str()) != ENTRY_CONFIG_NO_BRACE)
            fuzz_finding("an argument with a stray brace was accepted");
        fuzz_check_expansion(arg);
        for (wchar_t unit : arg) {
            written.push_back((uint8_t)(unit & 0xFF));
            written.push_back((uint8_t)((unit >> 8) & 0xFF));
        }
        written.push_back(0);
        written.push_back(0);
    }
    if (written.size() != size || !entry_config_parse(written.data(), written.size(), again.get()) ||
        again->arg_count != config->arg_count)
        fuzz_finding("the configuration does not read back as written");
    return 0;
}
