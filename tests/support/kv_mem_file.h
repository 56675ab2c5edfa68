#pragma once

// An in-memory stand-in for the store's file that remembers which writes a sync has made durable, so a
// test can cut the power: Crash keeps the durable bytes plus any subset of the writes since the last sync
// (whole, or sector by sector). Faults can be injected into any operation. Header-only; include it only
// from tests that link the kv engine.
//
// PowerCutPlan gives a power-cut test its number of cuts and its seed, which the environment can change so
// that a long run is one command (CONTRIBUTING.md).
//
// Every operation of a MemFile takes its disk's lock, so the engine's threads may use it as kv::File asks;
// the hook runs under that lock and must not call the file. Crash is for the test's own thread while no
// transaction runs; like a power cut, it also drops the file lock.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kv/file.h"

namespace orvidel::testing {

struct MemDisk {
  // What a fault hook decides for one operation.
  struct Fault {
    bool fail = false;
    std::string text = "input/output error";
    bool appliedAnyway = false;  // a sync that reports failure although the data did reach the disk
  };

  std::mutex mu;
  std::string durable;  // survives a crash
  std::string current;  // what reads see
  struct Op {
    bool truncate = false;
    int64_t off = 0;
    std::string data;
  };
  std::vector<Op> unsynced;
  bool locked = false;
  int syncs = 0;
  // Called before each operation with its name ("write", "datasync", "sync", "truncate") and its offset
  // (the new size for a truncate, 0 for the syncs).
  std::function<Fault(std::string_view op, int64_t off)> hook;

  // The power goes: every write since the last sync survives or not, at random; with tear, a surviving
  // write may keep only some of its 512-byte sectors.
  void Crash(std::mt19937& rng, bool tear) {
    std::lock_guard lk(mu);
    std::string img = durable;
    for (const Op& op : unsynced) {
      if (rng() % 2) continue;
      if (op.truncate) {
        img.resize(static_cast<size_t>(op.off), '\0');
        continue;
      }
      const size_t end = static_cast<size_t>(op.off) + op.data.size();
      if (img.size() < end) img.resize(end, '\0');
      const bool torn = tear && rng() % 3 == 0;
      for (size_t s = 0; s < op.data.size(); s += 512) {
        if (torn && rng() % 2) continue;
        const size_t n = std::min<size_t>(512, op.data.size() - s);
        img.replace(static_cast<size_t>(op.off) + s, n, op.data, s, n);
      }
    }
    durable = current = img;
    unsynced.clear();
    locked = false;
  }
};

// How many power cuts a test makes and the seed of its random choices: the test's own small numbers, or
// those of ORVIDEL_POWER_CUTS and ORVIDEL_POWER_CUT_SEED when they are set. A value that is not a whole
// number throws, which fails the test that asked.
struct PowerCutPlan {
  int cuts = 0;
  uint32_t seed = 0;

  static PowerCutPlan FromEnvironment(int cuts, uint32_t seed) {
    return {static_cast<int>(Number("ORVIDEL_POWER_CUTS", cuts, 1, 100000000)),
            static_cast<uint32_t>(Number("ORVIDEL_POWER_CUT_SEED", seed, 0, UINT32_MAX))};
  }
  // For failure messages, so that a failing run can be repeated.
  std::string Describe() const {
    return "ORVIDEL_POWER_CUTS=" + std::to_string(cuts) + " ORVIDEL_POWER_CUT_SEED=" + std::to_string(seed);
  }

 private:
  static uint64_t Number(const char* name, uint64_t def, uint64_t min, uint64_t max) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return def;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (*end != '\0' || *v < '0' || *v > '9' || n < min || n > max) {
      throw std::invalid_argument(std::string(name) + "=" + v + ": not a whole number from " +
                                  std::to_string(min) + " to " + std::to_string(max));
    }
    return n;
  }
};

class MemFile final : public kv::File {
 public:
  explicit MemFile(std::shared_ptr<MemDisk> d, std::string path = "/mem/orvidel.db")
      : d_(std::move(d)), path_(std::move(path)) {}

  const std::string& Path() const override { return path_; }

  base::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    std::lock_guard lk(d_->mu);
    const auto o = static_cast<size_t>(off);
    if (o >= d_->current.size()) return size_t{0};
    const size_t got = std::min(n, d_->current.size() - o);
    std::copy_n(d_->current.data() + o, got, static_cast<char*>(buf));
    return got;
  }

  base::Error WriteAt(const void* buf, size_t n, int64_t off) override {
    std::lock_guard lk(d_->mu);
    if (auto f = Hook("write", off); f.fail) return base::Error("write " + path_ + ": " + f.text);
    const auto o = static_cast<size_t>(off);
    if (d_->current.size() < o + n) d_->current.resize(o + n, '\0');
    d_->current.replace(o, n, static_cast<const char*>(buf), n);
    d_->unsynced.push_back({false, off, std::string(static_cast<const char*>(buf), n)});
    return {};
  }

  base::Error DataSync() override { return SyncAll("datasync", ""); }
  base::Error Sync() override { return SyncAll("sync", "sync " + path_ + ": "); }

  base::Error Truncate(int64_t size) override {
    std::lock_guard lk(d_->mu);
    if (auto f = Hook("truncate", size); f.fail) return base::Error("truncate " + path_ + ": " + f.text);
    d_->current.resize(static_cast<size_t>(size), '\0');
    d_->unsynced.push_back({true, size, {}});
    return {};
  }

  base::Result<int64_t> Size() override {
    std::lock_guard lk(d_->mu);
    return static_cast<int64_t>(d_->current.size());
  }

  LockResult TryLock(base::Error*) override {
    std::lock_guard lk(d_->mu);
    if (d_->locked) return LockResult::kBusy;
    d_->locked = holder_ = true;
    return LockResult::kLocked;
  }
  base::Error Unlock() override {
    std::lock_guard lk(d_->mu);
    if (holder_) d_->locked = holder_ = false;
    return {};
  }
  base::Error Close() override { return {}; }

 private:
  MemDisk::Fault Hook(std::string_view op, int64_t off) {
    return d_->hook ? d_->hook(op, off) : MemDisk::Fault{};
  }

  base::Error SyncAll(std::string_view op, const std::string& prefix) {
    std::lock_guard lk(d_->mu);
    auto f = Hook(op, 0);
    if (!f.fail || f.appliedAnyway) {
      d_->durable = d_->current;
      d_->unsynced.clear();
      d_->syncs++;
    }
    if (f.fail) return base::Error(prefix + f.text);
    return {};
  }

  std::shared_ptr<MemDisk> d_;
  std::string path_;
  bool holder_ = false;
};

}  // namespace orvidel::testing
