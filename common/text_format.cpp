// snprintf's contract, for the conversions the launcher's messages use.
#include "common/text_format.h"

#include <stdint.h>
#include <string.h>

namespace {

// The output buffer and the position in it. Every character goes through text_put, so the bounds
// check exists in one place.
struct TextOut {
    char* out;
    size_t capacity;
    size_t length; // of the whole text, also past the capacity
};

void text_put(TextOut* t, char c)
{
    // The last place is kept for the terminator: with capacity 4, "abcdef" stores "abc" while
    // length still reaches 6. The test for 0 keeps capacity - 1 from wrapping round.
    if (t->capacity > 0 && t->length < t->capacity - 1)
        t->out[t->length] = c;
    t->length++;
}

void text_repeat(TextOut* t, char c, size_t count)
{
    for (size_t i = 0; i < count; i++)
        text_put(t, c);
}

// One conversion's flags and sizes. has_precision tells "%.0s", which prints nothing, from "%s",
// which prints the whole string.
struct TextSpec {
    bool left;
    bool zero;
    size_t width;
    bool has_precision;
    size_t precision;
};

// body (its digits, without the sign) padded to the field's width.
void text_put_field(TextOut* t, const TextSpec& spec, const char* sign, const char* body, size_t length)
{
    size_t sign_length = strlen(sign);
    // Compared before subtracting, because the sizes are unsigned: a body wider than the field
    // gets no padding instead of a huge count.
    size_t pad = spec.width > length + sign_length ? spec.width - length - sign_length : 0;
    // Spaces go before the sign and zeros after it: -42 is "  -42" with %5d and "-0042" with %05d.
    // The left flag overrules the zero flag.
    if (!spec.left && !spec.zero)
        text_repeat(t, ' ', pad);
    for (size_t i = 0; i < sign_length; i++)
        text_put(t, sign[i]);
    if (!spec.left && spec.zero)
        text_repeat(t, '0', pad);
    for (size_t i = 0; i < length; i++)
        text_put(t, body[i]);
    if (spec.left)
        text_repeat(t, ' ', pad);
}

void text_put_number(TextOut* t, const TextSpec& spec, uint64_t value, bool negative, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Enough for 64 bits in the bases used here: 20 digits in base 10, 16 in base 16.
    char reversed[24];
    size_t count = 0;
    // Digits come out lowest first and are turned round below. The test is at the end so that 0
    // still gives one digit.
    do {
        reversed[count++] = digits[value % base];
        value /= base;
    } while (value != 0);
    char body[24];
    for (size_t i = 0; i < count; i++)
        body[i] = reversed[count - 1 - i];
    text_put_field(t, spec, negative ? "-" : "", body, count);
}

enum TextLength { TEXT_INT, TEXT_CHAR, TEXT_SHORT, TEXT_LONG, TEXT_LONG_LONG, TEXT_SIZE, TEXT_MAX };

// Takes the next argument at the width the modifier names. The list comes by pointer so that the
// caller's position moves on with each read.
int64_t text_signed(va_list* args, TextLength length)
{
    switch (length) {
    case TEXT_CHAR:
        // Types narrower than int arrive promoted to int; the cast cuts them back, so 300 under
        // %hhd prints 44.
        return (signed char)va_arg(*args, int);
    case TEXT_SHORT:
        return (short)va_arg(*args, int);
    case TEXT_LONG:
        return va_arg(*args, long);
    case TEXT_LONG_LONG:
        return va_arg(*args, long long);
    case TEXT_SIZE:
        return (int64_t)va_arg(*args, size_t);
    case TEXT_MAX:
        return va_arg(*args, intmax_t);
    default:
        return va_arg(*args, int);
    }
}

uint64_t text_unsigned(va_list* args, TextLength length)
{
    switch (length) {
    case TEXT_CHAR:
        return (unsigned char)va_arg(*args, unsigned);
    case TEXT_SHORT:
        return (unsigned short)va_arg(*args, unsigned);
    case TEXT_LONG:
        return va_arg(*args, unsigned long);
    case TEXT_LONG_LONG:
        return va_arg(*args, unsigned long long);
    case TEXT_SIZE:
        return va_arg(*args, size_t);
    case TEXT_MAX:
        return va_arg(*args, uintmax_t);
    default:
        return va_arg(*args, unsigned);
    }
}

size_t text_digits(const char** p)
{
    // No digits at all give 0, so a missing width means no padding and "%.s" means precision 0.
    size_t value = 0;
    while (**p >= '0' && **p <= '9')
        value = value * 10 + (size_t)(*(*p)++ - '0');
    return value;
}

// A '*' takes its value from the arguments; a negative width means the '-'
// flag, a negative precision none at all.
void text_star(va_list* args, size_t* value, bool* flag, bool for_width)
{
    // For a width, flag is the left flag, so -8 becomes width 8 aligned left. For a precision,
    // flag is has_precision, which a negative value clears. The negation is done in 64 bits
    // because the lowest int has no positive counterpart in int.
    int given = va_arg(*args, int);
    if (given >= 0) {
        *value = (size_t)given;
        return;
    }
    if (for_width) {
        *flag = true;
        *value = (size_t)(-(int64_t)given);
    } else {
        *flag = false;
    }
}

// Leaves p at the conversion letter. For h and l the next character must be looked at too, to tell
// h from hh and l from ll.
TextLength text_length_modifier(const char** p)
{
    switch (**p) {
    case 'h':
        (*p)++;
        if (**p == 'h') {
            (*p)++;
            return TEXT_CHAR;
        }
        return TEXT_SHORT;
    case 'l':
        (*p)++;
        if (**p == 'l') {
            (*p)++;
            return TEXT_LONG_LONG;
        }
        return TEXT_LONG;
    case 'z':
        (*p)++;
        return TEXT_SIZE;
    case 'j':
        (*p)++;
        return TEXT_MAX;
    default:
        return TEXT_INT;
    }
}

// One conversion, p just past its '%'; false when it is none of ours, the
// caller then copying it as it stands.
bool text_conversion(TextOut* t, const char** p, va_list* args)
{
    TextSpec spec = {};
    // Zeros count as a flag only ahead of the width: "%08x" sets zero and leaves 8, while in
    // "%10d" the loop stops at 1 and the 0 belongs to the width.
    for (;; (*p)++) {
        if (**p == '-')
            spec.left = true;
        else if (**p == '0')
            spec.zero = true;
        else
            break;
    }
    if (**p == '*') {
        (*p)++;
        text_star(args, &spec.width, &spec.left, true);
    } else {
        spec.width = text_digits(p);
    }
    if (**p == '.') {
        (*p)++;
        spec.has_precision = true;
        if (**p == '*') {
            (*p)++;
            text_star(args, &spec.precision, &spec.has_precision, false);
        } else {
            spec.precision = text_digits(p);
        }
    }
    TextLength length = text_length_modifier(p);
    // Steps past the letter even when it is the format's terminator; text_vformat looks at p[-1]
    // to notice that.
    char conversion = *(*p)++;
    switch (conversion) {
    case 'd':
    case 'i': {
        if (spec.has_precision)
            return false;
        int64_t value = text_signed(args, length);
        // Negated as unsigned, since the lowest int64_t cannot be negated as signed; this gives
        // its magnitude, 2 to the 63rd.
        uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
        text_put_number(t, spec, magnitude, value < 0, 10, false);
        return true;
    }
    case 'u':
    case 'x':
    case 'X':
        if (spec.has_precision)
            return false;
        text_put_number(t, spec, text_unsigned(args, length), false, conversion == 'u' ? 10 : 16, conversion == 'X');
        return true;
    case 's': {
        if (length != TEXT_INT)
            return false;
        const char* text = va_arg(*args, const char*);
        if (text == nullptr)
            text = "(null)";
        size_t n = 0;
        // The precision is tested before the character is read, so "%.*s" can print a piece of
        // text that has no terminator.
        while ((!spec.has_precision || n < spec.precision) && text[n] != 0)
            n++;
        // Strings and characters are padded with spaces even when the zero flag was given.
        spec.zero = false;
        text_put_field(t, spec, "", text, n);
        return true;
    }
    case 'c': {
        if (length != TEXT_INT || spec.has_precision)
            return false;
        char c = (char)va_arg(*args, int);
        spec.zero = false;
        text_put_field(t, spec, "", &c, 1);
        return true;
    }
    case '%':
        text_put(t, '%');
        return true;
    default:
        return false;
    }
}

} // namespace

int text_vformat(char* out, size_t capacity, const char* format, va_list args)
{
    TextOut t = {out, capacity, 0};
    va_list own;
    // The conversions need a va_list they can take the address of; where va_list is an array type,
    // the parameter has decayed to a pointer and its address has another type.
    va_copy(own, args);
    for (const char* p = format; *p != 0;) {
        if (*p != '%') {
            text_put(&t, *p++);
            continue;
        }
        const char* start = p++;
        // A conversion that is not handled appears literally, so "%q" prints as "%q".
        if (!text_conversion(&t, &p, &own)) {
            // Copied as it stands, up to where the look stopped.
            for (const char* q = start; q < p && *q != 0; q++)
                text_put(&t, *q);
            // The format ended inside a conversion, as in "50%". p is already past the terminator,
            // so the loop's own test would read beyond the string.
            if (p[-1] == 0)
                break;
        }
    }
    va_end(own);
    // With capacity 4, a length of 2 puts the terminator at 2, and a length of 6 puts it at 3.
    // With capacity 0, out is not touched and may be null.
    if (capacity > 0)
        out[t.length < capacity ? t.length : capacity - 1] = 0;
    // The full length, as snprintf returns it: a result of capacity or more tells the caller that
    // the text was cut. It is held at INT32_MAX so that the int cannot turn negative.
    return t.length > (size_t)INT32_MAX ? INT32_MAX : (int)t.length;
}

int text_format(char* out, size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = text_vformat(out, capacity, format, args);
    va_end(args);
    return n;
}
