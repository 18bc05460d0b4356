/*
 * Parses a date-time from left to right and rebuilds it from the parsed values.
 * normalize_rfc3339() moves a Cursor over the text, checks each field's range as soon as it is
 * read, and returns at the first failure, so the error names the earliest bad component. The
 * offset is kept, not applied: the time is never converted to UTC.
 */
#include "update/core/rfc3339.h"

#include <cstdio>

namespace quillmet::update {
namespace {

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Reads exactly `count` digits. On failure neither the position nor `out` changes.
    bool digits(std::size_t count, int& out) {
        if (pos_ + count > text_.size()) return false;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool peek_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    // Has no bounds check: call it only after at_digit() or peek_is() has returned true.
    char take() { return text_[pos_++]; }
    bool done() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// 2000 and 2024 are leap years, 1900 is not.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table; the parser checks that first.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

shell::Result<std::string> component(std::string_view name) {
    return shell::fail("the '" + std::string(name) + "' component could not be parsed");
}

}  // namespace

shell::Result<std::string> normalize_rfc3339(std::string_view text) {
    Cursor in(text);
    int year, month, day, hour, minute, second;
    if (!in.digits(4, year)) return component("year");
    if (!in.literal('-')) return component("separator");
    if (!in.digits(2, month) || month < 1 || month > 12) return component("month");
    if (!in.literal('-')) return component("separator");
    if (!in.digits(2, day) || day < 1) return component("day");
    // Needs year and month already validated: 2023-02-29 fails here, 2024-02-29 passes.
    if (day > days_in_month(year, month)) return shell::fail("the 'day' component is out of range for the month");
    if (!in.literal('T') && !in.literal('t')) return component("separator");
    if (!in.digits(2, hour) || hour > 23) return component("hour");
    if (!in.literal(':')) return component("separator");
    if (!in.digits(2, minute) || minute > 59) return component("minute");
    if (!in.literal(':')) return component("separator");
    // A leap second written as 60 is refused.
    if (!in.digits(2, second) || second > 59) return component("second");

    std::string fraction;
    // The fraction stays text, so its precision is not limited. ".250" becomes "25"; ".000"
    // becomes empty and loses its point in the result. A point with no digit after it is an error.
    if (in.literal('.')) {
        if (!in.at_digit()) return component("subsecond");
        while (in.at_digit()) fraction += in.take();
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    }

    std::string offset;
    if (in.literal('Z') || in.literal('z')) {
        offset = "Z";
    } else if (in.peek_is('+') || in.peek_is('-')) {
        char sign = in.take();
        int offset_hour, offset_minute;
        if (!in.digits(2, offset_hour) || offset_hour > 23) return component("offset hour");
        if (!in.literal(':')) return component("separator");
        if (!in.digits(2, offset_minute) || offset_minute > 59) return component("offset minute");
        // Both "+00:00" and "-00:00" become "Z".
        if (offset_hour == 0 && offset_minute == 0) {
            offset = "Z";
        } else {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, offset_hour, offset_minute);
            offset = buffer;
        }
    } else {
        // An offset is required: a time that ends after the seconds or fraction is refused.
        return component("offset hour");
    }
    if (!in.done()) return shell::fail("unexpected trailing characters; the end of input was expected");

    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    std::string out = buffer;
    if (!fraction.empty()) out += "." + fraction;
    return out + offset;
}

}  // namespace quillmet::update
