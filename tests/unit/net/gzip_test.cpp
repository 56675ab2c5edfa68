#include "net/gzip.h"

#include <gtest/gtest.h>

#include "support/test_http_server.h"

namespace orvidel::net {
namespace {

std::string Decode(const std::string& compressed, base::Error* err, std::size_t piece = 7) {
  std::string out;
  GzipDecoder d([&](std::string_view s) {
    out.append(s);
    return base::Error();
  });
  for (std::size_t i = 0; i < compressed.size(); i += piece) {
    if (auto e = d.Write(std::string_view(compressed).substr(i, piece))) {
      *err = e;
      return out;
    }
  }
  *err = d.Finish();
  return out;
}

TEST(GzipDecoder, DecodesMembersFedInSmallPieces) {
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 13) big[i] = static_cast<char>('a' + i % 26);
  base::Error err;
  EXPECT_EQ(Decode(testing::Gzip(big), &err, 1000), big);
  EXPECT_FALSE(err) << err.message();
  // Concatenated members read as one body.
  EXPECT_EQ(Decode(testing::Gzip("hello, ") + testing::Gzip("world"), &err), "hello, world");
  EXPECT_FALSE(err) << err.message();
}

TEST(GzipDecoder, BrokenInputFails) {
  base::Error err;
  std::string z = testing::Gzip("some text that is long enough to be cut");
  Decode(z.substr(0, z.size() - 6), &err);
  EXPECT_EQ(err.message(), "gzip: unexpected EOF");
  Decode("plain text, not gzip", &err);
  EXPECT_EQ(err.message(), "gzip: invalid header");
  Decode(z + "junk", &err);
  EXPECT_EQ(err.message(), "gzip: invalid header");
  Decode("", &err);
  EXPECT_EQ(err.message(), "gzip: unexpected EOF");
}

TEST(GzipDecoder, SinkFailureStops) {
  GzipDecoder d([](std::string_view) { return base::Error("disk full"); });
  EXPECT_EQ(d.Write(testing::Gzip("abc")).message(), "disk full");
}

}  // namespace
}  // namespace orvidel::net
