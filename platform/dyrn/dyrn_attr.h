// The XML attribute text of an instrumented section: label="..." file="..." start="n"
// end="n" > followed by an <extra_info> part. Missing parts stay empty (numbers -1).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dyrn {

struct AttrParts {
    std::optional<std::string> label, file, extra;
    int start = -1, end = -1;
};

AttrParts parse_attributes(std::string_view text);

}  // namespace dyrn
