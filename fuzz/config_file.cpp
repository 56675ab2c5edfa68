// links: config
//
// The configuration file's reader on arbitrary bytes: it must never end the process, and whatever it
// reads must come back the same through the writer.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/internal.h"

using namespace orvidel::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto decoded = internal::DecodeAgentConfig(doc, "fuzz.conf");
  if (!decoded.ok()) {
    // A failure always names the place: "fuzz.conf:<line>:<column>: ...".
    if (decoded.error().message().rfind("fuzz.conf:", 0) != 0) std::abort();
    return 0;
  }
  const auto& fields = internal::FileFields();
  std::map<std::string, Value> values;
  for (std::size_t i = 0; i < fields.size(); ++i) values.emplace(fields[i].key, (*decoded)[i]);
  const std::string saved = internal::EncodeToml(values);
  auto again = internal::DecodeAgentConfig(saved, "saved.conf");
  if (!again.ok() || *again != *decoded) std::abort();
  return 0;
}
