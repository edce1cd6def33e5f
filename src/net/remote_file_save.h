#pragma once
// Saving the server's experiment into files of a client: every file part is
// one numbered request (the ticket); the server answers with tcpAllData data
// blocks that carry the ticket, which the client appends to the request's
// file. The same list holds the server's pending requests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class SAtomicFile;
class SDataBlock;
struct SHeaderAlone;
class SMailBox;
class STCPIPSerialBlock;

// One request; a value copied in and out of the list.
struct SFileSaveData {
  // Serial item ids of a request.
  enum : int32_t { kItemFileName = 0, kItemHandle = 1, kItemTicket = 2, kItemPart = 3 };
  static constexpr int kItemCount = 4;
  static constexpr int32_t kItemFailed = 2;

  // Client: the local path saved; server: the temporary file's path.
  std::string FileName;
  // Client: the final name when the file is first written under another one.
  std::string SecondName;
  int32_t Ticket = 0;
  // The client's number of the request, which the server uses only to name
  // its temporary file.
  int32_t FileHandle = -1;
  uint8_t PartKind = 0;  // as SExperiment::WriteFilePart numbers them
  bool Opened = false;
  bool Finished = false;  // complete and under its name
  bool Failed = false;    // ended without a file: the target is as it was
  bool Named = false;
  int32_t PeerId = 0;        // server: the connection that asked
  int32_t WindowHandle = 0;  // server: copied into every data block
  uint8_t Local = 0;         // server: the connection's local-interface flag
  int32_t ItemStates[kItemCount] = {};
  // Client: the save this part belongs to (the first part's ticket), 0 for a
  // part saved alone. A finished part of a save waits, made durable, until
  // every part of that save has finished; then all are published together.
  int32_t Group = 0;
  bool Held = false;     // client: finished, waiting for the rest of its save
  bool Dropped = false;  // client: another part of its save failed
  // Client: the server has no such part (kDataNone): nothing is written for
  // it, and its save's header stands alone.
  bool None = false;
  // Client: the arriving bytes go to a file beside the target that replaces
  // it only when the last block is in, so a failed or interrupted save never
  // truncates what the user had.
  std::shared_ptr<SAtomicFile> File;
  // Client: a header saved without its data file; the lines that belong
  // only to a header saved with its data (its data file's record, the run's
  // times) are left out as they arrive, and it says it has no data file.
  std::shared_ptr<SHeaderAlone> HeaderAlone;

  void Serialize(STCPIPSerialBlock& block) const;
  // 0, or 2 when an item could not be read (later items stay unread).
  int Deserialize(const STCPIPSerialBlock& block);
};

// The pending requests of one side, under one lock that is never held
// while a file is written.
class SRemoteFileSave {
public:
  // Kinds of a data block (payload: int32 ticket, int32 kind, data).
  enum : int32_t {
    kDataLast = 0,
    kDataMore = 1,
    kDataEndOpen = 2,  // ends the request without closing its file
    kDataAnnounce = 3,
    kDataAnnounceToo = 4,
    kDataFailed = 5,  // the server could not make the part; data: its reason
    // The experiment holds no data: the part (a data file, a text export) is
    // not written, its header is saved alone; data: the reason.
    kDataNone = 6,
  };
  static constexpr std::size_t kDataHeader = 8;
  // A request that has seen no block for this long is given up.
  static constexpr std::chrono::seconds kRequestTimeout{120};

  // log: where its messages go (the client's or the server's mailbox).
  explicit SRemoteFileSave(SMailBox* log = nullptr);
  // Closes the files of requests still listed.
  ~SRemoteFileSave();
  SRemoteFileSave(const SRemoteFileSave&) = delete;
  SRemoteFileSave& operator=(const SRemoteFileSave&) = delete;

  // A new request whose file is prepared beside path (path itself is
  // replaced only when the data are complete); not listed, with Opened false,
  // when it cannot be written there. Each call uses up one ticket.
  SFileSaveData AddRequest(uint8_t partKind, const std::string& path, bool headerAlone = false);
  // A transfer under a ticket the other side chose.
  SFileSaveData AddIncoming(int32_t ticket, const std::string& path, bool open);
  // Makes the listed requests one save: their files replace the targets only
  // together, once every one of them is complete, and a failure of any one
  // leaves every target as it was. The records get the stored requests.
  void GroupRequests(std::vector<SFileSaveData>& records);
  // Stores name as the request's final name; record gets the stored request.
  void SetRemoteName(SFileSaveData& record, const std::string& name);
  // The request taken off the list; with close its file is dropped and the
  // target left as it was, otherwise the record keeps the open file for the
  // caller. An empty record when the ticket is not listed.
  SFileSaveData RemoveRequest(int32_t ticket, bool close);
  // Takes the oldest request off the list; false when there is none.
  bool TakeNext(SFileSaveData& record);
  // The server's turn: the request whose turn came first. A request's turn
  // comes when it is listed, or for a client's waiting requests when its
  // last part was served (TurnEnded), so that no client's backlog, and no
  // stream of newcomers' requests, holds up another's.
  bool TakeNextInTurn(SFileSaveData& record);
  // The part of peer under way was served: its waiting requests come after
  // every request listed before now.
  void TurnEnded(int32_t peer);
  // Whether the request whose turn comes next is peer's.
  bool NextInTurnIsOf(int32_t peer) const;
  void Append(const SFileSaveData& record);
  // Appends unless peer already has limit requests listed; false then.
  bool AppendWithin(const SFileSaveData& record, std::size_t limit);
  // Applies one received data block; the request it concerned (Finished set
  // when the file is complete under its name, Failed when the save ended
  // without it). For a grouped save the record of its last part written is
  // returned Finished once all parts are under their names; a part that waits
  // for the others, or a save of which the server had nothing, comes back
  // neither Finished nor Failed.
  SFileSaveData HandleDataBlock(const SDataBlock& block);
  // Gives up requests that have seen no data block for timeout (counted from
  // their start or the list's last block, whichever is later): their files
  // are closed and each is logged. Returns how many went.
  int ExpireStale(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration timeout = kRequestTimeout);
  // Closes and drops every request.
  void Clear();
  bool Empty() const;
  std::size_t Count() const;

private:
  struct SEntry {
    SFileSaveData Data;
    std::chrono::steady_clock::time_point Since;
    uint64_t Turn = 0;  // see TakeNextInTurn
  };
  SFileSaveData OpenRecord(SFileSaveData record, bool open);
  // Takes the request off the list and ends it failed; the other parts of
  // its save are dropped with it.
  SFileSaveData Abandon(int32_t ticket);
  // Drops the other parts of group: held ones at once, ones still receiving
  // when their last block comes. Call with mutex_ held; the files of the
  // parts taken off go into gone.
  void DropGroupLocked(int32_t group, int32_t except, std::vector<SFileSaveData>& gone);
  // The part of ticket is complete: published alone, or held until its save
  // is complete and then published with the other parts.
  SFileSaveData FinishPart(int32_t ticket);
  // The server has no such part: the request ends without a file.
  SFileSaveData FinishNone(int32_t ticket, std::string_view reason);

  SMailBox* log_;
  mutable std::mutex mutex_;  // requests_, abandoned_, ticket_, turn_, lastBlock_
  std::vector<SEntry> requests_;
  // Tickets of saves that failed while their blocks were still coming: the
  // rest is dropped without a word. The oldest go first past a few.
  std::vector<int32_t> abandoned_;
  int32_t ticket_ = 0;
  uint64_t turn_ = 0;  // the last turn given
  std::chrono::steady_clock::time_point lastBlock_{};
};
