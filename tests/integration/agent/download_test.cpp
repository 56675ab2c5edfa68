// Update downloads against a scripted HTTP server on loopback: names from Content-Disposition, files that
// are never written through or replaced, failures, stalls, and a large body in constant memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "agent/update.h"
#include "support/agent_rig.h"
#include "support/test_http_server.h"

namespace orvidel::agent {
namespace {

using namespace std::chrono_literals;
using agenttest::Rig;
using agenttest::SetText;
using testing::TestConn;
using testing::TestHttpServer;
namespace fs = std::filesystem;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return static_cast<int>(m);
}

TEST(AgentDownload, NamesFromContentDisposition) {
  struct Case {
    std::string header;  // empty: no header at all
    std::string file;    // the file made in the directory, or none
    std::string err;     // a part of the failure
  } cases[] = {
      {"attachment; filename=a.tgz", "a.tgz", ""},
      {"ATTACHMENT; filename=\"a b.tgz\"", "a b.tgz", ""},
      {"attachment; filename=\"../../etc/x\"", "x", ""},
      {"attachment; filename=\"/abs/x\"", "x", ""},
      {"attachment; filename*=utf-8''..%2F..%2Fx", "x", ""},
      {"attachment; filename*=UTF-8''na%C3%AFve.tgz", "na\xC3\xAFve.tgz", ""},
      {"attachment; filename*0=\"a\"; filename*1=\"b\"", "ab", ""},
      {"attachment; filename=plain.tgz; filename*=utf-8''star.tgz", "star.tgz", ""},
      {"inline; filename=x", "", "not an attachment"},
      {"attachment", "", "no filename"},
      {"", "", "no content disposition"},
      {"attachment; filename=\"\"", "", "no filename"},
      {"attachment; filename=\"a/..\"", "", "no filename"},
      {"attachment; filename=\"dir/\"", "", "no filename"},
      {"attachment; filename*=utf-8''a%00b", "", "invalid filename"},
      {"attachment; filename*=utf-8''a%01b", "", "invalid filename"},
      {"attachment; filename*=utf-8''a%7Fb", "", "invalid filename"},
      {"attachment; filename=a; filename=b", "", "duplicate"},
      {"attachment; filename", "", "invalid"},
  };
  for (const auto& c : cases) {
    testing::TestHeaders h;
    if (!c.header.empty()) h.emplace_back("Content-Disposition", c.header);
    TestHttpServer server(TestHttpServer::Always(200, h, "archive bytes"));
    testing::TempDir dir;
    Download d = downloadFile(server.Url("/orvidel/linux/x86/tar"), dir.path());
    if (c.file.empty()) {
      EXPECT_TRUE(d.err) << c.header;
      EXPECT_NE(d.err.message().find(c.err), std::string::npos) << c.header << ": " << d.err.message();
      EXPECT_EQ(d.path, "") << c.header;
      EXPECT_TRUE(Entries(dir.path()).empty()) << c.header;
      continue;
    }
    EXPECT_FALSE(d.err) << c.header << ": " << d.err.message();
    EXPECT_EQ(d.path, dir / c.file);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{c.file}) << c.header;
    EXPECT_EQ(testing::ReadFile(dir / c.file), "archive bytes");
    EXPECT_EQ(testing::FileMode(dir / c.file), 0666 & ~Umask());
  }
}

TEST(AgentDownload, FailingAnswersCreateNothing) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {{404, "got error code 404 from server"}, {500, "got error code 500 from server"}};
  for (const auto& c : cases) {
    TestHttpServer server(TestHttpServer::Always(
        c.status, {{"Content-Disposition", "attachment; filename=a.tgz"}}, "not found"));
    testing::TempDir dir;
    Download d = downloadFile(server.Url("/x"), dir.path());
    EXPECT_EQ(d.err.message(), c.want);
    EXPECT_EQ(d.path, "");
    EXPECT_TRUE(Entries(dir.path()).empty());
  }
  // A request failure is the client's own.
  testing::TempDir dir;
  Download d = downloadFile("http://127.0.0.1:1/x", dir.path());
  EXPECT_NE(d.err.message().find("Get \"http://127.0.0.1:1/x\""), std::string::npos) << d.err.message();
}

TEST(AgentDownload, BothFilesWithTheServersQuery) {
  Rig rig;
  TestHttpServer server([](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      bool sig = req->target.find("/minisign") != std::string::npos;
      c.Respond(200,
                {{"Content-Disposition",
                  sig ? "attachment; filename=u.tgz.minisig" : "attachment; filename=u.tgz"}},
                sig ? "signature" : "archive");
    }
  });
  SetText("ServerUrl", server.Url("/base?site=3"));
  testing::TempDir dir;
  auto files = rig.agent->DownloadUpdateFiles(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(files->archive, dir / "u.tgz");
  EXPECT_EQ(files->signature, dir / "u.tgz.minisig");
  EXPECT_EQ(testing::ReadFile(files->archive), "archive");
  EXPECT_EQ(testing::ReadFile(files->signature), "signature");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/orvidel/linux/x86/tar?site=3");
  EXPECT_EQ(reqs[1].target, "/orvidel/linux/x86/tar/minisign?site=3");
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(rig.InOrder(
      {"[agent] Downloading update archive from " + base + "/orvidel/linux/x86/tar?site=3",
       "[agent] Downloaded update archive to " + files->archive,
       "[agent] Downloading update signature from " + base + "/orvidel/linux/x86/tar/minisign?site=3",
       "[agent] Downloaded update signature to " + files->signature}));
}

TEST(AgentDownload, NeverWritesThroughOrReplaces) {
  Rig rig;
  TestHttpServer server(
      TestHttpServer::Always(200, {{"Content-Disposition", "attachment; filename=same.tgz"}}, "new"));
  SetText("ServerUrl", server.Url(""));
  {
    // The archive and the signature answer with the same name: the second download is refused.
    testing::TempDir dir;
    auto files = rig.agent->DownloadUpdateFiles(dir.path());
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error().message(), "file already exists");
    // The archive was written under its name, and no signature beside it.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"same.tgz"});
    EXPECT_EQ(testing::ReadFile(dir / "same.tgz"), "new");
    EXPECT_EQ(rig.log.Find("[agent] Downloaded update signature"), -1);
  }
  {
    // A name planted as a dangling symbolic link is not followed.
    testing::TempDir dir, elsewhere;
    fs::create_symlink(elsewhere / "planted", dir / "same.tgz");
    Download d = downloadFile(server.Url(""), dir.path());
    EXPECT_EQ(d.err.message(), "file already exists");
    EXPECT_EQ(d.path, "");
    EXPECT_FALSE(testing::Exists(elsewhere / "planted"));
  }
}

TEST(AgentDownload, StalledTransfersTimeOut) {
  DownloadOptions o;
  o.idleTimeout = 300ms;
  {
    TestHttpServer server([](TestConn& c) {
      if (c.ReadRequest()) c.Sleep(10s);
    });
    testing::TempDir dir;
    Download d = downloadFile(server.Url(""), dir.path(), o);
    EXPECT_EQ(d.err.message(), "timeout");
    EXPECT_EQ(d.path, "");
  }
  {
    // Inside the body it is a failure of the copy: the path of the partial file comes back with it.
    TestHttpServer server([](TestConn& c) {
      if (!c.ReadRequest()) return;
      c.WriteRaw(
          "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=part.tgz\r\nContent-Length: "
          "100\r\n\r\n"
          "0123456789");
      c.Sleep(10s);
    });
    testing::TempDir dir;
    Download d = downloadFile(server.Url(""), dir.path(), o);
    EXPECT_EQ(d.err.message(), "timeout");
    EXPECT_EQ(d.path, dir / "part.tgz");
    EXPECT_EQ(testing::ReadFile(dir / "part.tgz"), "0123456789");
  }
}

TEST(AgentDownload, AnAnnouncedLengthOverTheLimitIsRefusedBeforeAnythingIsWritten) {
  TestHttpServer server([](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.WriteRaw(
        "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=huge.tgz\r\nContent-Length: "
        "50000000000\r\n\r\n");
    std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 64 && c.WriteRaw(piece); ++i) {
    }
  });
  testing::TempDir dir;
  Download d = downloadFile(server.Url(""), dir.path());
  EXPECT_EQ(d.err.message(), "file too large: the server announces 50000000000 bytes, the limit is " +
                                 std::to_string(DownloadOptions().maxBytes) + " bytes");
  EXPECT_EQ(d.path, "");
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(AgentDownload, AnAnswerThatGoesOnWithoutEndStopsAtTheLimit) {
  constexpr int64_t kLimit = 1 << 20;
  // Each answer would go on far past the limit: the server stops only when the client has gone, or
  // after 256 MiB.
  auto endless = [](std::string head, std::function<std::string()> piece) {
    return [head, piece](TestConn& c) {
      if (!c.ReadRequest() || !c.WriteRaw(head)) return;
      for (int sent = 0; sent < 4096 && c.WriteRaw(piece()); ++sent) {
      }
    };
  };
  const std::string named = "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=endless.tgz\r\n";
  const std::string bytes(64 * 1024, 'x');
  auto chunk = [&] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  };
  const std::string zeros = testing::Gzip(std::string(64 * 1024 * 1024, '\0'));
  struct Case {
    const char* what;
    TestHttpServer::Handler handler;
  } cases[] = {
      {"no length, until the connection closes",
       endless(named + "Connection: close\r\n\r\n", [&] { return bytes; })},
      {"chunks without end", endless(named + "Transfer-Encoding: chunked\r\n\r\n", chunk)},
      {"a short gzip body that decodes to far more",
       endless(named + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(zeros.size()) +
                   "\r\n\r\n" + zeros,
               [] { return std::string(); })},
  };
  for (const auto& c : cases) {
    TestHttpServer server(c.handler);
    testing::TempDir dir;
    DownloadOptions o;
    o.maxBytes = kLimit;
    Download d = downloadFile(server.Url(""), dir.path(), o);
    EXPECT_EQ(d.err.message(), "file too large: more than the limit of 1048576 bytes") << c.what;
    // The file was made, as with any failure while writing it; the installer removes it with its directory.
    EXPECT_EQ(d.path, dir / "endless.tgz") << c.what;
    EXPECT_LE(fs::file_size(dir / "endless.tgz"), static_cast<std::uintmax_t>(kLimit)) << c.what;
  }
}

TEST(AgentDownload, ASignatureIsAFewHundredBytesAndNoMore) {
  Rig rig;
  TestHttpServer server([](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      bool sig = req->target.find("/minisign") != std::string::npos;
      c.Respond(200,
                {{"Content-Disposition",
                  sig ? "attachment; filename=u.tgz.minisig" : "attachment; filename=u.tgz"}},
                std::string(sig ? 100000 : 200000, 'x'));
    }
  });
  SetText("ServerUrl", server.Url(""));
  testing::TempDir dir;
  auto files = rig.agent->DownloadUpdateFiles(dir.path());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(),
            "file too large: the server announces 100000 bytes, the limit is 65536 bytes");
  // No signature file was made.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"u.tgz"});
}

TEST(AgentDownload, LargeBodyInConstantMemory) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr int kChunks = 100;
  // Pieces are made in place: freed memory would stay resident for a while under the sanitizers.
  auto fill = [](std::string& s, int i) {
    for (std::size_t k = 0; k < s.size(); ++k)
      s[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i)) & 0xff);
  };
  TestHttpServer server([&](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.WriteRaw("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=big.tgz\r\nContent-Length: " +
               std::to_string(kChunk * kChunks) + "\r\n\r\n");
    std::string piece(kChunk, '\0');
    for (int i = 0; i < kChunks; ++i) {
      fill(piece, i);
      if (!c.WriteRaw(piece)) return;
    }
  });
  testing::TempDir dir;
  // Only this download's peak counts.
  testing::PeakResident peak;
  Download d = downloadFile(server.Url(""), dir.path());
  const long grown = peak.GrowthKiB();
  ASSERT_FALSE(d.err) << d.err.message();
  // Well below the body's 100 MiB: the server's own 1 MiB pieces and the client's buffers.
  EXPECT_LT(grown, 40 * 1024) << "peak grew by " << grown << " kB";
  int fd = ::open(d.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string buf(kChunk, '\0'), want(kChunk, '\0');
  bool same = true;
  for (int i = 0; i < kChunks && same; ++i) {
    std::size_t got = 0;
    while (got < kChunk) {
      ssize_t n = ::read(fd, buf.data() + got, kChunk - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    fill(want, i);
    same = got == kChunk && buf == want;
  }
  char extra;
  EXPECT_EQ(::read(fd, &extra, 1), 0);
  ::close(fd);
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace orvidel::agent
