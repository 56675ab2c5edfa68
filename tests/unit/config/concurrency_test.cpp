// The settings under tasks set against each other: writers, readers, snapshots and the printer at once,
// and two saves of the configuration file beside a reader.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "unit/config/fixture.h"

namespace orvidel::config {
namespace {

// Readers, writers, snapshots and the printer at once.
class SettingsConcurrency : public RegistryTest {};

TEST_F(SettingsConcurrency, WritersReadersSnapshotsAndPrint) {
  class Discard : public base::Writer {
   public:
    base::Error Write(std::string_view s) override {
      bytes += s.size();
      return {};
    }
    std::size_t bytes = 0;
  };
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) {
        SetInt64("ListenPort", 1000 + i, Source::Runtime, 5);
        SetString("ServerUrl", "http://h" + std::to_string(t * 1000 + i), Source::Runtime, 5);
        (void)Set("SecCode", Value::Text("code-" + std::to_string(i)), Source::Runtime, 5);
        if (i % 50 == 0) ResetToDefaultValue("ComputerName");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      if (std::string u = ServerUrl(); !u.empty() && u.rfind("http", 0) != 0) bad = true;
      if (ListenPort() < 1000 && ListenPort() != 3366) bad = true;
      auto all = GetConfig();
      if (all.size() != 22) bad = true;
      (void)HasChanges();
    }
  });
  threads.emplace_back([&] {
    Discard out;
    for (int i = 0; i < 100; ++i) Print(out);
    if (out.bytes == 0) bad = true;
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  EXPECT_GE(ListenPort(), 1000);
}

// Two saves at once: a reader never sees a mix or a truncated file.
class SaveConcurrency : public ConfigFileTest {};

TEST_F(SaveConcurrency, TheFileAlwaysParses) {
  ASSERT_FALSE(StartWith("").err);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = internal::ReadFile({}, conf());
      if (!r.ok()) continue;
      auto d = internal::DecodeAgentConfig(r->contents, conf());
      if (!d.ok()) ++bad;
      ++reads;
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 2; ++t) {
    savers.emplace_back([t, &bad] {
      for (int i = 0; i < 40; ++i) {
        std::string v(200 + 50 * t + i, static_cast<char>('a' + t));
        SetString(t ? "ServerUrl" : "ComputerName", v, Source::Runtime, 5);
        if (!SaveConfig().ok()) ++bad;
      }
    });
  }
  for (auto& s : savers) s.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  auto d = internal::DecodeAgentConfig(Read(conf()), conf());
  ASSERT_TRUE(d.ok());
}

}  // namespace
}  // namespace orvidel::config
