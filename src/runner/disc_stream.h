#pragma once
// The streaming targets of a run: a RAW stream file (".d02", itself a TDMS
// file) and an outside data server reached over TCP. Every buffer goes to
// each open target as it is, or as a TDMS data segment of one channel of the
// group "streams".
//
// Data-server messages: a 22-byte header (the first six characters of the
// tag, then int32 protocol, station id, run id and code), then int32 1 (open,
// code 1), int32 512 with the payload length and the payload (data, code 1),
// or int32 2 (close, code 2). The link is written by a thread of its own
// (SDataServerLink), so a slow receiver never holds up the caller.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/runner_options.h"
#include "runner/data_server_link.h"
#include "runner/stream_target.h"

class SDiscStreamClass final : public SStreamTarget {
public:
  enum : int32_t { kCodeData = 1, kCodeClose = 2 };
  enum : int32_t { kOpenWord = 1, kDataWord = 512, kCloseWord = 2 };
  static constexpr std::size_t kHeaderSize = 22;
  static constexpr std::size_t kTagSize = 6;

  explicit SDiscStreamClass(SDataServerLink::SLimits limits = {});
  // Waits a little for links that are still sending their last messages.
  ~SDiscStreamClass() override;

  // Connects and sends the open message; without a connection the server
  // target stays closed and the run goes on without it.
  void OpenServerStream(const SDataServerSettings& settings);
  // Creates the file as a new one, never through a link nor over a file
  // that exists; logged when it cannot be. 0, or the errno of the failure
  // (EEXIST or ELOOP: the name is taken, another may be tried).
  int OpenRawFile(const std::string& fileName);
  void DisableServerStream();
  void DisableRawFile();
  // Closes the RAW file and removes it, if it is still the one this target
  // created: a run that stored nothing leaves no file a lab takes for data.
  void RemoveRawFile();
  void SetRunId(int32_t id);

  bool IsOpen() const override;
  bool StreamsTraces() const override { return false; }
  void WriteData(const std::string& name, std::unique_ptr<SBuffer> buffer, uint32_t offset,
                 double dwellTime, bool raw) override;
  // False when the RAW file could not be written completely.
  bool Close() override;

  bool IsServerOpen() const;
  bool IsRawOpen() const;
  // Messages the data server lost because its queue was full or the link
  // was down, over every link of this target.
  uint64_t GetDroppedMessages() const;
  // Bytes waiting for the data server's link (0 without one).
  std::size_t GetQueuedBytes() const;

  // The message header and the metadata part of a data segment (lead-in,
  // object list) for R bytes of floats of the named channel.
  std::string MessageHeader(int32_t code) const;
  static std::string SegmentHead(const std::string& name, std::size_t rawBytes, double dwellTime);

private:
  // Under lock_.
  void WriteRaw(const std::string& head, const SBuffer& buffer);
  bool CloseRawFile();
  void ReapLinks();

  // The heads of the last data segment, for the next one of the same shape.
  struct HeadCache {
    bool valid = false;
    std::string name;
    std::size_t size = 0;
    double dwellTime = 0;
    bool raw = false;
    std::string segment;  // the TDMS part (empty for a raw buffer)
    std::string message;  // what goes before the bytes to the data server
  };

  const SDataServerLink::SLimits limits_;
  mutable std::mutex lock_;  // every field below
  std::string host_;
  int32_t port_ = 0;
  std::string tag_;
  int32_t stationId_ = 0;
  int32_t protocol_ = 0;
  bool rawOpen_ = false;
  bool serverOpen_ = false;
  int32_t runId_ = 0;
  bool rawFailed_ = false;  // a write of the open file failed (reported once)
  std::unique_ptr<SDataServerLink> link_;
  // Closed links still sending their last messages.
  std::vector<std::unique_ptr<SDataServerLink>> finishing_;
  uint64_t droppedBefore_ = 0;  // of links that are gone
  std::FILE* rawFile_ = nullptr;
  // The RAW file last created: its folder, name and identity.
  std::string rawFolder_;
  std::string rawName_;
  dev_t rawDevice_ = 0;
  ino_t rawInode_ = 0;
  HeadCache heads_;
};
