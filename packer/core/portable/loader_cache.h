// The dynamic loader's cache of library names (/etc/ld.so.cache, format
// "glibc-ld.so.cache1.1", written by ldconfig), read without the loader.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vandolin {

// Library name to path, for x86-64 libraries of the C library's kind and no
// hardware-capability subdirectory; the first entry of a name wins, as in
// the loader. Empty when the bytes are no cache of this format (a machine
// without one still has the default directories).
std::multimap<std::string, std::string> parseLoaderCache(std::string_view bytes);

}  // namespace vandolin
