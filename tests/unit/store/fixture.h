#pragma once

// A store file in a temporary directory with the program log it writes to, and raw access to the file
// through the independent checker and the key/value engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kv/db.h"
#include "store/store.h"
#include "support/kv_check.h"
#include "support/support.h"

namespace storetest {

using orvidel::base::Error;
using orvidel::store::Store;
using orvidel::testing::TempDir;

// Collects the program log's lines.
class LogLines : public orvidel::base::Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    // Drop the date and time in front ("2006/01/02 15:04:05 ") and the newline.
    std::string line(data.substr(std::min<size_t>(20, data.size())));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(line);
    return {};
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Fixture {
  TempDir dir;
  std::string path = dir / "orvidel.db";
  LogLines log;
  orvidel::base::Logger logger{log};

  std::shared_ptr<Store> Open() {
    Store::OpenError f;
    auto s = Store::OpenFile(path, logger, std::chrono::seconds(1), &f);
    EXPECT_TRUE(s) << f.Line(path);
    return s;
  }
  Store::OpenError Fail() {
    Store::OpenError f;
    auto s = Store::OpenFile(path, logger, std::chrono::milliseconds(200), &f);
    EXPECT_FALSE(s);
    return f;
  }
  // The store bucket's raw values, read by the independent checker.
  std::map<std::string, std::string> Raw() {
    auto check = orvidel::testing::CheckKvFile(orvidel::testing::ReadFile(path));
    EXPECT_TRUE(check.problems.empty()) << check.Report();
    return check.buckets["store"];
  }
  uint64_t Txid() { return orvidel::testing::CheckKvFile(orvidel::testing::ReadFile(path)).txid; }
  // Writes a raw value as another tool might.
  void PutRaw(const std::string& key, const std::string& value) {
    auto db = orvidel::kv::DB::Open(path, orvidel::kv::Options{});
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Update([&](orvidel::kv::Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("store");
      return (*b)->Put(key, value);
    }));
  }
};

}  // namespace storetest
