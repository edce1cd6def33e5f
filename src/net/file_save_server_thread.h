#pragma once
// The server's side of saving into client files: one request at a time, the
// asked part of the experiment goes into a temporary file of the server's own
// private directory and streams back to the client that asked in tcpAllData
// data blocks of at most kChunk data bytes, kBlockPause apart. Clients take
// turns, and the requests of a client that has gone are dropped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "net/remote_file_save.h"

class SBlockSender;
class SMailBox;
class SPrivateTempDir;

// What a saved part is written from: the runner's current experiment, under
// its experiment lock, with its save settings.
class SSavePartWriter {
public:
  virtual ~SSavePartWriter() = default;
  // Writes one part into out; false with the reason when there is nothing
  // to write (no experiment, an unknown part) or writing failed.
  virtual bool WriteSavePart(int part, std::ostream& out, std::string& error) = 0;
  // Why the part has no content at all (a data file of an experiment that
  // holds no data); empty when it has. Such a part is answered kDataNone.
  virtual std::string NothingToSave(int /*part*/) { return {}; }
};

class SFileSaveServerThread {
public:
  static constexpr std::size_t kChunk = 20480;
  static constexpr auto kBlockPause = std::chrono::milliseconds(100);
  static constexpr auto kPassPause = std::chrono::milliseconds(200);
  // Requests one client may have waiting; a part that streams takes seconds.
  static constexpr std::size_t kMaxPendingPerClient = 32;
  // Whether the client of that PeerId can still take blocks.
  using SReachable = std::function<bool(int32_t peer)>;

  // Makes its private directory (mode 0700) below the system's temporary
  // directory and starts serving. log: the server's mailbox; reachable: none
  // when every client stays.
  SFileSaveServerThread(SBlockSender& sender, SSavePartWriter& writer, SMailBox* log,
                        SReachable reachable = {});
  // Stops (a transfer under way is abandoned), drops what is pending and
  // removes the directory.
  ~SFileSaveServerThread();
  SFileSaveServerThread(const SFileSaveServerThread&) = delete;
  SFileSaveServerThread& operator=(const SFileSaveServerThread&) = delete;

  // Queues a copy of a received request; any thread. Beyond
  // kMaxPendingPerClient the request is answered as failed.
  void QueueRequest(const SFileSaveData& request);
  // With its trailing separator; empty when it could not be made.
  std::string TempDirectory() const;
  std::size_t Pending() const { return requests_.Count(); }

private:
  void Execute(std::stop_token stop);
  void Serve(SFileSaveData& request, std::stop_token stop);
  // Streams the written file; false (with the reason) when reading it failed.
  bool Stream(const SFileSaveData& request, int fd, std::stop_token stop, std::string& error);
  void Fail(const SFileSaveData& request, const std::string& reason);
  void SendBlock(const SFileSaveData& request, int32_t kind, const char* data, std::size_t count);
  bool Reachable(int32_t peer) const { return !reachable_ || reachable_(peer); }
  // Sleeps for pause, or until a request comes when idle; false on stop.
  bool Pause(std::stop_token stop, std::chrono::milliseconds pause, bool untilQueued);

  SBlockSender& sender_;
  SSavePartWriter& writer_;
  SMailBox* log_;
  SReachable reachable_;
  SRemoteFileSave requests_;
  std::unique_ptr<SPrivateTempDir> tempDir_;  // none when it could not be made
  std::mutex wakeMutex_;  // queued_
  std::condition_variable_any wake_;
  bool queued_ = false;
  std::jthread thread_;
};
