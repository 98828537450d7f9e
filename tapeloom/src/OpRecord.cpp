#include "OpRecord.h"

#include "Util.h"

#include <cstddef>

std::string OpRecord::toMnemonic() const
{
    return OpcodeTable[static_cast<std::size_t>(op)];
}

std::ostream& operator<<(std::ostream& os, const OpRecord& record)
{
    static const std::string separator = ", ";
    // The blank after "]" is written even when there are no arguments.
    os << record.toMnemonic() << " data[" << record.data_pointer << "] "
       << tlutil::join(record.arguments.begin(), record.arguments.end(), separator);
    return os;
}
