// Fuzz target: the readers of the stored text lists and of a stored
// directory template, which come from the image. The input is the
// resource's bytes. What is accepted must be what the packer writes: whole
// units, each string ended inside the text, and for a template one string
// that is not empty; written again it reads back as the same bytes.
#include "fuzz/fuzz_support.h"
#include "image_config/template_record.h"
#include "image_config/text_list.h"

#include <string>
#include <vector>

enum { FUZZ_CAPACITY = 4096, FUZZ_MAX_STRINGS = 16 };

static std::vector<std::wstring> fuzz_strings(const wchar_t* units, const size_t* starts, size_t count)
{
    std::vector<std::wstring> strings;
    for (size_t i = 0; i < count; i++)
        strings.push_back(units + starts[i]);
    return strings;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static wchar_t units[FUZZ_CAPACITY];
    size_t starts[FUZZ_MAX_STRINGS];
    size_t count = 99;
    std::vector<uint8_t> input(data, data + size);
    if (text_list_read(input.data(), size, units, FUZZ_CAPACITY, starts, FUZZ_MAX_STRINGS, &count) != TEXT_LIST_FINE) {
        if (count != 0)
            fuzz_finding("a refused list left strings counted");
    } else {
        std::vector<uint8_t> written;
        text_list_append(fuzz_strings(units, starts, count), written);
        if (written != input)
            fuzz_finding("a list does not read back as written");
    }

    static wchar_t text[FUZZ_CAPACITY];
    if (template_record_read(input.data(), size, text, FUZZ_CAPACITY) == nullptr) {
        std::wstring one(text);
        std::vector<uint8_t> written;
        text_list_append(std::vector<std::wstring>{one}, written);
        if (one.empty() || written != input)
            fuzz_finding("an accepted template is not one string that is not empty, as written");
    }
    return 0;
}
