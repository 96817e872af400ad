// Stops the process on a broken calling contract of the bit packer (a width that no writer can
// produce, a read past the end of a table). Stored widths from files are checked by the callers
// with `BitUnpacker::try_new` before they reach here, so damaged data never ends in this call.
#pragma once

#include <string_view>

namespace wendex::bitpacker {

[[noreturn]] void fatal(std::string_view message);

}  // namespace wendex::bitpacker
