#pragma once
// The console sink's writer threads, one per stream. Not part of the library's interface.

#include <cstdio>

namespace zv::log::detail {

// Returns once every line handed to a console writer so far is on its stream.
void flush_console_writers();

}  // namespace zv::log::detail
