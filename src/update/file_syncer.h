#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace orvidel::update {

// Makes written files durable off the writer's path: each file handed over is synced and then closed by
// one of a few tasks of its own, while the installation goes on writing the next ones; syncs that run at
// the same time share the file system's journal commits. At most a bounded number of files wait (Add
// blocks beyond that), so descriptors stay few. After the first failure the remaining files are only
// closed; the failure is kept. Where no task can be had, Add syncs and closes each file itself.
//
// One thread adds and finishes; the tasks are internal. Finish must be called before the installation
// counts as done; without it (an installation that failed anyway) the destructor lets the tasks close what
// is left.
class FileSyncer {
 public:
  FileSyncer();
  ~FileSyncer();
  FileSyncer(const FileSyncer&) = delete;
  FileSyncer& operator=(const FileSyncer&) = delete;

  // Takes over the descriptor; path is for the failure text ("sync <path>: ...", "close <path>: ...").
  void Add(int fd, std::string path);
  // The first failure so far, without waiting.
  base::Error Failure() const;
  // Waits until every file added is synced and closed; the first failure.
  base::Error Finish();

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace orvidel::update
