#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "journal/journal.h"
#include "web/http.h"

namespace orvidel::web {

// The time and size limits of a live-log viewer. The defaults are the console's; tests shrink them.
struct LiveLogLimits {
  std::chrono::milliseconds pingPeriod{54000};
  // For each frame, from the start of its write.
  std::chrono::milliseconds writeWait{10000};
  // Without a message or pong from the browser for this long, the viewer is dropped.
  std::chrono::milliseconds pongWait{60000};
  // The longest message the browser may send, its fragments together.
  std::size_t readLimit = 512;
};

// The lines of the log page: none when the journal writes to standard output (there is no file to show),
// "Error: Log file not configured" without a log file, else the file's last 100 lines; a failure to read
// them is logged as "[web] Error tailing log file: <msg>" and shown as the one line
// "Error tailing log file: <msg>".
std::vector<std::string> logLines(const journal::Journal& journal, const std::string& logFile,
                                  const base::Logger& logger);

// One live-log viewer: a WebSocket on a connection taken over from the console's HTTP server, fed with every
// batch of the journal. It belongs to nobody but its own tasks: a writer (the only one that writes to the
// connection: text frames, pings every ping period, the pong to a browser's ping, the closing frame) and a
// reader (the only one that reads: messages are logged as "[web] recv: <msg>", pongs and messages move the
// read deadline, a close frame other than 1001 is logged as "[web] read error: <msg>"), plus the journal's
// delivery task, which hands batches over through `repeater`.
//
// A failure inside either task (an exception) ends that viewer as a broken connection would, with the
// line "[web] live log: <what>"; the console and the journal go on.
//
// Threads: the three tasks share mu_, which guards the hand-over slot, the pending pong and the ended flag.
// `repeater` waits until the writer has taken its batch or the viewer has ended, then returns (a batch for
// an ended viewer is dropped). Whichever pump ends first sets ended, once; the writer then sends an empty
// close frame, shuts the connection down and unsubscribes, and a reader that the writer outlived wakes on
// the shutdown. The descriptor is closed once, when the last task lets go of the viewer. It holds the
// journal (which lives for the whole process) and the program logger, never the console that made it, so
// it keeps streaming across a reload and ends only with its connection or the process.
class LogClient : public std::enable_shared_from_this<LogClient> {
 public:
  // Subscribes a new viewer on the connection (whose 101 answer has been written) to the journal, then
  // starts its two tasks. A task that cannot start ("[web] live log: cannot start task ...") ends this
  // viewer alone, as a failure inside one does.
  static void Start(TakenOver conn, journal::Journal& journal, const base::Logger& logger,
                    LiveLogLimits limits);
  ~LogClient();
  LogClient(const LogClient&) = delete;
  LogClient& operator=(const LogClient&) = delete;

 private:
  LogClient(TakenOver conn, journal::Journal& journal, const base::Logger& logger, LiveLogLimits limits);
  void repeater(const journal::Batch& batch);
  // The outermost frames of the two tasks: a failure in either is logged ("[web] live log: <what>") and
  // ends this viewer only, as a broken connection would.
  void runWriter();
  void runReader();
  void writePump();
  void readPump();
  // What either pump does when it ends, whichever way.
  void finish();
  // Sets ended (once) and wakes the writer and a waiting hand-over.
  void end();

  const int fd_;
  ConnectionBudget::Slot place_;  // the connection's place under the console's cap, until fd_ is closed
  std::string buffered_;          // bytes the HTTP server had read past the request: the first frames, if any
  journal::Journal& journal_;
  const base::Logger logger_;
  const LiveLogLimits limits_;
  int64_t repeaterId_ = -1;  // written before the tasks start, only read afterwards

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<journal::Batch> slot_;  // the batch on its way to the writer
  uint64_t offered_ = 0, taken_ = 0;    // batches put into the slot and taken from it
  std::optional<std::string> pong_;     // the payload of the last ping not answered yet
  bool ended_ = false;
};

}  // namespace orvidel::web
