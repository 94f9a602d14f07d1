#include "support/Platform.h"

#include <system_error>

namespace kv::test {

std::string systemErrorText(int code) { return std::system_category().message(code); }

}  // namespace kv::test
