#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace orvidel::net {

// Streaming gzip decoding of a body that may hold several members one after another (as gzip and Go's
// reader allow). Each decoded piece goes to the sink as soon as it is there, so memory stays constant.
class GzipDecoder {
 public:
  using Sink = std::function<base::Error(std::string_view)>;
  explicit GzipDecoder(Sink sink);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  base::Error Write(std::string_view data);
  // The end of the compressed input: a member cut short is a failure.
  base::Error Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orvidel::net
