// The reader of a stored directory template.
#include "image_config/template_record.h"

#include "image_config/text_list.h"

// Reads the template as a text list limited to one string and words each refusal for a message.
const char* template_record_read(const uint8_t* data, size_t size, wchar_t* text, size_t capacity)
{
    size_t start[1];
    size_t strings = 0;
    TextListProblem problem = text_list_read(data, size, text, capacity, start, 1, &strings);
    if (problem == TEXT_LIST_TOO_MANY)
        return "holds more than one string";
    if (problem != TEXT_LIST_FINE)
        return text_list_problem_text(problem);
    // Two zero bytes pass the reader as one empty string, so they are refused here.
    if (text[0] == 0)
        return "holds an empty template";
    return nullptr;
}
