#pragma once
// The 22-byte block header and the data block that carries a payload between
// server and clients, and the command codes of the link. The message class
// STCPIPSerialBlock, which derives from SDataBlock, is declared in
// tcpip_serial_block.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class SCommunicationInterface;

// Command codes of the link (index in the link's name table); the header
// carries one in byte 2.
enum STCPCommand : int {
  tcpUndefined = 0,
  tcpPeerThreadConfig = 1,
  tcpLogMessage = 2,
  tcpChatMessage = 3,
  tcpLoadCFGCFPfile = 4,
  tcpSaveCFGCFPfile = 5,
  tcpInfoCFGCFPfile = 6,
  tcpSetParsCFG = 7,
  tcpSetParsCFP = 8,
  tcpFTPdir_request = 9,
  tcpFTPdir = 10,
  tcpFTPfile_request = 11,
  tcpFTPfile = 12,
  tcpLoadTPLEXPfile = 13,
  tcpSendTPLEXPfile = 14,
  tcpInfoTPLEXPfile = 15,
  tcpFinalTPLEXPfile = 16,
  tcpEditTPLEXPfile = 17,
  tcpRevertTPLEXPfile = 18,
  tcpDataUpdateRequest = 19,
  tcpDataUpdate = 20,
  tcpAllData = 21,
  tcpInfoDemon = 22,
  tcpEditDemon = 23,
  tcpInfoBatch = 24,
  tcpEditBatch = 25,
  tcpInfoAcqEngine = 26,
  tcpEditAcqEngine = 27,
  tcpInfoServer = 28,
  tcpEditServer = 29,
  tcpGeneralInfo = 30,
  tcpClientState = 31,  // local to a client, never sent
  tcpLastMessage = 32,  // end marker
};

// Where received bytes come from (a socket, a test's buffer): fills up to
// count bytes at buffer and returns how many; 0 when the stream ended or
// failed.
using SByteSource = std::function<std::size_t(char* buffer, std::size_t count)>;

// One block on the link: header, payload and the routing fields that stay in
// memory. A block belongs to one holder at a time.
class SDataBlock {
public:
  static constexpr std::size_t kHeaderSize = 22;
  // A peer may state any payload length; anything above this is refused
  // before a single byte is allocated, and a block that would carry more
  // cannot be built.
  static constexpr uint32_t kMaxPayloadLength = 256u * 1024u * 1024u;
  // A received payload's buffer grows with the bytes that have arrived: the
  // first step holds at most this much, each later one at most doubles it.
  static constexpr uint32_t kPayloadGrowthStep = 1024u * 1024u;

  // Results of ReadFrom.
  enum class ReadResult {
    kBlock,    // header accepted and the whole payload read
    kRefused,  // ParseHeader said false; the payload (if any) is still unread
    kClosed,   // the source ended (or memory ran out) before the block was whole
  };

  explicit SDataBlock(int code = tcpUndefined);
  virtual ~SDataBlock();
  SDataBlock(const SDataBlock&) = delete;
  SDataBlock& operator=(const SDataBlock&) = delete;

  // Writes the header bytes from the fields.
  void WriteHeader();
  // Takes a received header: false with nothing changed for fewer than 22
  // bytes, a bad first byte or a length above kMaxPayloadLength; otherwise
  // the fields are taken, any payload is freed, the stated length becomes
  // ExpectedLength(), and the result says whether the code is known (0..32).
  // No buffer is allocated here: the payload grows as its bytes arrive
  // (AppendPayload, ReadPayload), so a header alone reserves nothing.
  bool ParseHeader(const void* bytes, std::size_t count);
  // Payload length stated by the last parsed header.
  uint32_t ExpectedLength() const { return expectedLength_; }
  // Appends received payload bytes, at most up to ExpectedLength(). Returns
  // the number of bytes taken (fewer than count when the block is whole or
  // memory ran out).
  std::size_t AppendPayload(const void* bytes, std::size_t count);
  // Reads the rest of the stated payload from source. False when the source
  // ends first or memory runs out (the bytes that came stay).
  bool ReadPayload(const SByteSource& source);
  bool PayloadComplete() const { return payloadLength_ == expectedLength_; }
  // Reads one block from source: 22 header bytes, ParseHeader, then the
  // payload. A refused header leaves its payload unread: the link decides
  // whether to skip it (ReadPayload) or to drop the connection.
  ReadResult ReadFrom(const SByteSource& source);
  // The checks and fields of ParseHeader without touching the payload: the
  // stated length is only recorded (StatedLength), so a reader can allocate
  // as the bytes arrive.
  bool ParseHeaderFields(const void* bytes, std::size_t count);
  uint32_t StatedLength() const { return expectedLength_; }
  // Sets the tag and writes it into the header at once.
  void SetHeaderWord18(int32_t tag);
  // Copies command code, window handle and tag (header rewritten at the next
  // WriteHeader).
  void CopyHeaderFields(const SDataBlock& other);

  // Replaces the payload by a copy of the bytes; false (no payload, length 0)
  // when count is above kMaxPayloadLength or memory runs out.
  bool SetPayload(const void* bytes, std::size_t count);
  void FreePayload();
  // Takes over a buffer of exactly count bytes as the payload.
  void TakePayload(std::unique_ptr<char[]> bytes, uint32_t count);
  // Sends bytes that other blocks share (one serialisation answering many
  // requests): no copy is made, and the bytes are never written through this
  // block. False (no payload) above kMaxPayloadLength.
  bool SharePayload(std::shared_ptr<const std::string> bytes);
  // A shared payload is copied first: what is written through this pointer
  // stays with this block.
  char* Payload();
  const char* Payload() const { return shared_ ? shared_->data() : payload_.get(); }
  uint32_t PayloadLength() const { return payloadLength_; }
  // Bytes the payload buffer holds room for (at least PayloadLength()).
  uint32_t PayloadCapacity() const { return payloadCapacity_; }
  const std::array<uint8_t, kHeaderSize>& Header() const { return header_; }
  // The memory the block holds (the object, its payload's allocation and
  // whatever a derived block keeps besides): what a queue of blocks costs.
  virtual std::size_t HeldBytes() const;
  // Frees what a derived block kept to build its payload; only the header
  // and the payload, which are what is sent, stay.
  virtual void KeepOnlyWhatIsSent() {}

  int8_t Code = 0;         // command code
  int32_t Tag = 0;         // header offset 18, copied into a reply
  int32_t Reserved = 0;    // header offset 6; kept, not interpreted
  int32_t TargetClient = -1;  // -1: every client whose mask matches; never sent
  int32_t WindowHandle = 0;   // header offset 14, copied into a reply
  int32_t Mask = -1;          // subscription mask; never sent
  // The client whose request a block sent to all answers (-1: none); never
  // sent. Its queue keeps it when a newer whole one makes the others unneeded.
  int32_t AnswersClient = -1;
  // In-process routing (never sent): the end whose incoming queue the block is
  // meant for, and the end that sent it.
  SCommunicationInterface* TargetLink = nullptr;
  SCommunicationInterface* SourceLink = nullptr;

protected:
  // Makes room for at least `more` further payload bytes; false when memory
  // runs out (the payload stays as it was).
  bool GrowPayload(std::size_t more);
  // Turns a shared payload into one of this block's own.
  bool Unshare();

  std::array<uint8_t, kHeaderSize> header_{};
  std::unique_ptr<char[]> payload_;
  std::shared_ptr<const std::string> shared_;  // in place of payload_ when set
  uint32_t payloadLength_ = 0;
  uint32_t payloadCapacity_ = 0;
  uint32_t expectedLength_ = 0;
};
