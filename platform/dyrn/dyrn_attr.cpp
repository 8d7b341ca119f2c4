/*
 * Pulls the quoted values and the extra-information part out of a section's attribute text by
 * plain string search, with no XML parser behind it. Entities are therefore not decoded, and a
 * value ends at the next double quote. Results are copied into strings, so they outlive the view
 * passed in.
 */
#include "dyrn_attr.h"

#include <cctype>
#include <charconv>

namespace dyrn {
namespace {

// Value of name="..." where the name starts the text or follows a blank.
std::optional<std::string> quoted(std::string_view text, std::string_view name) {
    std::string key = std::string(name) + "=\"";
    for (size_t pos = text.find(key); pos != std::string_view::npos; pos = text.find(key, pos + 1)) {
        // Without this test, label would also match inside mylabel="x".
        if (pos > 0 && !std::isspace(static_cast<unsigned char>(text[pos - 1]))) continue;
        size_t b = pos + key.size();
        size_t e = text.find('"', b);
        if (e == std::string_view::npos) return std::nullopt;
        return std::string(text.substr(b, e - b));
    }
    return std::nullopt;
}

int number(const std::optional<std::string> &v) {
    if (!v) return -1;
    int n = -1;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole value must be a number: "12a", an empty value and an overflowing one all give -1.
    return (ec == std::errc() && p == v->data() + v->size()) ? n : -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

AttrParts parse_attributes(std::string_view text) {
    AttrParts a;
    // Attributes are read only before the extra-information part.
    size_t xi = text.find("<extra_info>");
    std::string_view attrs = text.substr(0, xi);
    a.label = quoted(attrs, "label");
    a.file = quoted(attrs, "file");
    a.start = number(quoted(attrs, "start"));
    a.end = number(quoted(attrs, "end"));
    if (xi != std::string_view::npos) {
        std::string_view rest = text.substr(xi + 12);
        // With no closing tag, find gives npos and everything after the opening tag is kept.
        rest = rest.substr(0, rest.find("</extra_info"));
        if (auto t = trim(rest); !t.empty()) a.extra = std::string(t);
    }
    return a;
}

}  // namespace dyrn
