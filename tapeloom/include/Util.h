#ifndef TAPELOOM_UTIL_H
#define TAPELOOM_UTIL_H

#include <sstream>

namespace tlutil {

// Formats the elements of [begin, end) with operator<< and puts `sep`
// between neighbours only: no leading or trailing separator.
template <typename String, typename Iterator>
String join(Iterator begin, Iterator end, const String& sep)
{
    std::ostringstream out;
    if (begin != end) {
        out << *begin;
        ++begin;
    }
    while (begin != end) {
        out << sep << *begin;
        ++begin;
    }
    return out.str();
}

} // namespace tlutil

#endif
