/*
 * Receives files sent in blocks, each file under a ticket, and puts them in place on disk once
 * they are complete. A request opens an atomic file and is listed; HandleDataBlock finds it by
 * ticket, writes through the optional header filter and passes the last block on to FinishPart.
 * Parts joined by GroupRequests wait there until all have come and then go through one commit,
 * while the failure of one gives up the others. The list is guarded by mutex_; writing, syncing
 * and committing run outside it, on copies of the records that share the same open file.
 */
#include "net/remote_file_save.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "core/atomic_file.h"
#include "core/byte_order.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "experiment/experiment_header_keys.h"
#include "experiment/save_plan.h"

namespace {

const char* const kRemoteFileSaveSource = "SRemoteFileSave";
// Of a failure's reason only this much is shown.
constexpr std::size_t kMaxReasonLength = 512;
// The data file a header is paired with by its name.
constexpr std::string_view kPairedDataExtension = "d01";
// Failed saves whose late blocks are recognised.
constexpr std::size_t kMaxAbandoned = 16;

// Drops what arrived so far; the target stays as it was.
void CloseFile(SFileSaveData& record) {
  // Records are copied and the copies share the file, so letting go of this pointer alone need not
  // end it. Discard acts on the file itself.
  if (record.File) record.File->Discard();
  record.File.reset();
}

// The result is the file's state after the write; false makes HandleDataBlock abandon the ticket.
// A count of 0 still checks that the file is open.
bool WriteBytes(SFileSaveData& record, const char* data, std::size_t count) {
  if (!record.File || !record.File->IsOpen()) return false;
  record.File->Stream().write(data, static_cast<std::streamsize>(count));
  return record.File->IsOpen();
}

// Lets section and key names compare without regard to case or surrounding blanks. The cast to
// unsigned char is needed because tolower is undefined for negative values other than EOF.
std::string Folded(std::string_view text) {
  std::string folded(Trim(text, " \t\r\n"));
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

// Filters a header that is saved without its data, line by line. State is kept between calls,
// since a line may be split between two blocks. Lines that belong only with the data are left out,
// and [general] gets an entry saying that there is no data file. Output can lag behind input, so
// last has to be passed with the final bytes, and only once: it flushes what is held and may add
// the entry.
struct SHeaderAlone {
  // A line longer than this is none of the lines left out: it goes as it comes.
  static constexpr std::size_t kLongestLine = 4096;
  std::string line;  // received, its end not yet
  // Set while the rest of an overlong line is copied through up to its newline, across blocks if
  // need be.
  bool passing = false;
  std::string section;
  std::string blank;  // empty lines of [general] not yet written

  // What of data goes to the file; last: the part's last bytes.
  std::string Take(const char* data, std::size_t count, bool last) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = data[i];
      if (passing) {
        out += c;
        passing = c != '\n';
        continue;
      }
      line += c;
      if (c == '\n') {
        EndLine(out);
      } else if (line.size() > kLongestLine) {
        // The blank lines held back came before this line and so go out first. The line has 4097
        // bytes here; the rest takes the passing branch, which bounds what is kept in memory for
        // one line.
        out += std::exchange(blank, std::string()) + std::exchange(line, std::string());
        passing = true;
      }
    }
    if (last && !line.empty()) EndLine(out);
    // When [general] is the last section, no later section line triggers its closing entry, so the
    // end of the part has to.
    if (last && section == hdr::kGeneral) EndGeneral(out);
    return out;
  }

private:
  // The header says it has no data file as the last line of [general].
  void EndGeneral(std::string& out) {
    // Written before the blank lines held back: the entry stands with the text of the section, and
    // the empty lines still separate it from the next one.
    out += std::string(hdr::kDataFile) + " = " + hdr::kDataFileNone + "\n";
    out += std::exchange(blank, std::string());
  }

  void EndLine(std::string& out) {
    const std::string_view text = Trim(line, " \t\r\n");
    if (!text.empty() && text.front() == '[') {
      if (section == hdr::kGeneral) EndGeneral(out);
      // For "[general]" close is 8 and the 7 characters between the brackets are taken; without a
      // ']' the rest of the line is the name. text points into line, so the name is read before
      // the line is handed over.
      const size_t close = text.find(']');
      section = Folded(text.substr(1, close == std::string_view::npos ? close : close - 1));
      out += std::exchange(line, std::string());
      return;
    }
    if (text.empty() && section == hdr::kGeneral) {
      // Whether the section goes on after an empty line is not known yet, so the line waits for
      // the next one kept or for the section's end.
      blank += std::exchange(line, std::string());
      return;
    }
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos &&
        hdr::OnlyWithItsData(section, Folded(text.substr(0, equals)))) {
      // Only this line goes. Blank lines held before it stay held and are written with the next
      // line kept.
      line.clear();
      return;
    }
    out += std::exchange(blank, std::string()) + std::exchange(line, std::string());
  }
};

namespace {

// A header saved without its data takes away the data file of an earlier
// save beside it in the same commit: no reader pairs the two. A part the
// server has none of is not written.
bool CommitParts(const std::vector<SFileSaveData>& parts, std::string* error, SMailBox* log) {
  std::vector<SAtomicFile*> files;
  std::string header;
  bool alone = false;
  for (const SFileSaveData& part : parts) {
    // A part the server has none of counts like a header saved alone: in both cases the new header
    // has no new data, and an old data file beside it would be taken for its own.
    alone = alone || part.HeaderAlone || part.None;
    if (part.None) continue;
    // The commit works on plain pointers, so parts must keep its files alive until it returns.
    files.push_back(part.File.get());
    if (part.PartKind == SExperiment::fpHeader) header = part.File->Path();
  }
  if (files.empty()) return true;
  SSavePlan plan;
  // Without a header among the written parts the plan stays empty, and no earlier data file is
  // taken away.
  if (alone && !header.empty())
    plan =
        PlanExperimentSave(header, kSaveHeaderOnly, false, {}, std::string(kPairedDataExtension));
  std::vector<std::string> removed;
  if (!CommitSavePlan(plan, files, error, &removed)) return false;
  for (const std::string& path : removed)
    SMailBox::Print(log, kRemoteFileSaveSource, mlNotice, DataFileRemovedNotice(path, header));
  return true;
}

// With a filter the bytes written can be fewer or more than those received, or none at all. last
// must reach the filter even with no data, since it may still hold text.
bool Write(SFileSaveData& record, const char* data, std::size_t count, bool last) {
  if (!record.HeaderAlone) return WriteBytes(record, data, count);
  const std::string kept = record.HeaderAlone->Take(data, count, last);
  return WriteBytes(record, kept.data(), kept.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// SFileSaveData

void SFileSaveData::Serialize(STCPIPSerialBlock& block) const {
  // Items left from an earlier use would otherwise be packed along with these.
  block.Items.clear();
  block.Items.push_back(TextItem(kItemFileName, FileName));
  block.Items.push_back(IntItem(kItemHandle, FileHandle));
  block.Items.push_back(IntItem(kItemTicket, Ticket));
  // Deserialize casts the value back to uint8_t, so a kind of 200 goes out as -56 and is read as
  // 200 again.
  block.Items.push_back(IntItem(kItemPart, static_cast<int8_t>(PartKind)));
  block.PackItems();
}

// Unknown items are passed over, and a missing one leaves its field as it was. An integer item
// that cannot be read ends the loop with kItemFailed; fields read before it keep their new values.
int SFileSaveData::Deserialize(const STCPIPSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const SSerialBlock& item : items) {
    int32_t value = 0;
    switch (item.Id) {
      case kItemFileName: FileName = item.GetText(); continue;
      case kItemHandle:
      case kItemTicket:
      case kItemPart: break;
      default: continue;
    }
    if (!item.GetInt(value)) {
      ItemStates[item.Id] = kItemFailed;
      return kItemFailed;
    }
    if (item.Id == kItemHandle)
      FileHandle = value;
    else if (item.Id == kItemTicket)
      Ticket = value;
    else
      PartKind = static_cast<uint8_t>(value);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// SRemoteFileSave

SRemoteFileSave::SRemoteFileSave(SMailBox* log) : log_(log) {}

SRemoteFileSave::~SRemoteFileSave() { Clear(); }

// Opens the record's file if asked and lists the record, whose ticket must already be set. A
// refused record comes back with Opened false and is not listed, so HandleDataBlock does not know
// its ticket. The listed entry and the returned record share one file.
SFileSaveData SRemoteFileSave::OpenRecord(SFileSaveData record, bool open) {
  if (open) {
    // A target that exists but may not be written stays refused, as opening
    // it would have been.
    auto file = std::make_shared<SAtomicFile>(record.FileName);
    // A missing target passes, because the F_OK test fails for it. Replacing a file by rename
    // needs rights on its folder only, so without this test a read-only target could be replaced.
    const bool writable = ::access(record.FileName.c_str(), F_OK) != 0 ||
                          ::access(record.FileName.c_str(), W_OK) == 0;
    if (!writable || !file->IsOpen()) {
      file->Discard();
      SMailBox::Printf(log_, kRemoteFileSaveSource, mlError, "Can't open '%s'.",
                       record.FileName.c_str());
      // Why, where the save refused the folder (a link, another user's).
      if (!file->Error().empty())
        SMailBox::Printf(log_, kRemoteFileSaveSource, mlNotice, "%s.", file->Error().c_str());
      record.Opened = false;
      return record;
    }
    record.File = std::move(file);
    record.FileHandle = record.Ticket;
  }
  std::lock_guard lock(mutex_);
  // The time starts the entry's timeout. The new turn is higher than any given before, so the
  // entry queues behind those already listed.
  requests_.push_back({record, std::chrono::steady_clock::now(), ++turn_});
  return record;
}

SFileSaveData SRemoteFileSave::AddRequest(uint8_t partKind, const std::string& path,
                                          bool headerAlone) {
  SFileSaveData record;
  record.FileName = path;
  record.PartKind = partKind;
  // Shared, because HandleDataBlock works on a copy of the record and the filter's half-received
  // line must carry over from one block to the next.
  if (headerAlone) record.HeaderAlone = std::make_shared<SHeaderAlone>();
  record.Opened = true;
  {
    // Only drawing the ticket needs the lock. The file is opened after it is released, so a slow
    // disk does not hold up other tickets.
    std::lock_guard lock(mutex_);
    record.Ticket = ++ticket_;
  }
  return OpenRecord(std::move(record), true);
}

// Keeps the ticket it is given instead of drawing one from ticket_. With open false the record is
// only listed, and no file is made.
SFileSaveData SRemoteFileSave::AddIncoming(int32_t ticket, const std::string& path, bool open) {
  SFileSaveData record;
  record.FileName = path;
  record.Ticket = ticket;
  record.Opened = true;
  return OpenRecord(std::move(record), open);
}

void SRemoteFileSave::GroupRequests(std::vector<SFileSaveData>& records) {
  if (records.size() < 2) return;
  // The files of one save share one tag: a commit stopped between two renames
  // is finished from its journal by the next save into (or load from) the
  // folder. Nothing has been written into them yet.
  const uint32_t tag = SAtomicFile::NewTag();
  std::vector<std::shared_ptr<SAtomicFile>> files;
  for (const SFileSaveData& record : records) {
    std::shared_ptr<SAtomicFile> file = record.File;
    if (file && file->IsOpen()) {
      // The tag is fixed when the file object is made, so each part gets a new one for the same
      // target. The untagged file is discarded only once the new one is open; otherwise the part
      // keeps what it had.
      auto tagged = std::make_shared<SAtomicFile>(file->Path(), SAtomicFile::kLargeBuffer, tag);
      if (tagged->IsOpen()) {
        file->Discard();
        file = std::move(tagged);
      }
    }
    files.push_back(std::move(file));
  }
  std::lock_guard lock(mutex_);
  // The first part's ticket names the group. Tickets drawn here count from 1, which leaves 0 to
  // mean a part without a group.
  const int32_t group = records.front().Ticket;
  for (size_t i = 0; i < records.size(); ++i) {
    for (SEntry& e : requests_) {
      if (e.Data.Ticket != records[i].Ticket) continue;
      e.Data.Group = group;
      e.Data.File = files[i];
      // The caller's record has to follow the entry, or it would still refer to the discarded
      // file. A record that was refused has no entry and is passed over.
      records[i] = e.Data;
    }
  }
}

// Gives up the other parts of a save. The caller holds mutex_ and closes the files in gone after
// releasing it. Parts that are held have had their last block and leave the list at once; the
// others stay until theirs comes or they time out.
void SRemoteFileSave::DropGroupLocked(int32_t group, int32_t except,
                                      std::vector<SFileSaveData>& gone) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    SFileSaveData& part = it->Data;
    if (part.Group != group || part.Ticket == except) {
      ++it;
      continue;
    }
    // Copied before File is reset below, so that the caller still has the file to discard.
    gone.push_back(part);
    if (part.Held) {
      it = requests_.erase(it);
      continue;
    }
    // Still receiving: its blocks are taken and dropped until its last one.
    part.Dropped = true;
    part.File.reset();
    ++it;
  }
}

// Takes a part whose last block has come, or that the server has none of, and commits its save
// when no other part is outstanding. The list is searched twice because the sync between the two
// searches runs without the lock.
SFileSaveData SRemoteFileSave::FinishPart(int32_t ticket) {
  SFileSaveData record;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const SEntry& e) { return e.Data.Ticket == ticket; });
    if (it == requests_.end()) return {};
    record = it->Data;
  }
  // On the disk before anything is renamed (outside the lock: disks are slow).
  if (!record.None && (!record.File || !record.File->MakeDurable())) {
    SMailBox::Printf(log_, kRemoteFileSaveSource, mlError, "Error during file transfer. %s",
                     record.File ? record.File->Error().c_str() : "");
    return Abandon(ticket);
  }
  std::vector<SFileSaveData> parts;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const SEntry& e) { return e.Data.Ticket == ticket; });
    // Clear or ExpireStale may have removed the entry while the lock was free; then an empty
    // record is returned.
    if (it == requests_.end()) return {};
    if (record.Group == 0) {
      parts.push_back(std::move(it->Data));
      requests_.erase(it);
    } else {
      it->Data.Held = true;
      // With parts 4, 5 and 6 in a group, the first two to finish return here as held records,
      // neither Finished nor Failed, and the third finds no part without Held and goes on to the
      // commit.
      const bool complete = std::none_of(requests_.begin(), requests_.end(), [&](const SEntry& e) {
        return e.Data.Group == record.Group && !e.Data.Held;
      });
      if (!complete) return it->Data;
      for (auto p = requests_.begin(); p != requests_.end();) {
        if (p->Data.Group != record.Group) {
          ++p;
          continue;
        }
        // Taken off the list under the lock, so the commit can run without it and no other call
        // finds these parts meanwhile.
        parts.push_back(std::move(p->Data));
        p = requests_.erase(p);
      }
      // Ticket order makes the commit independent of the order in the list, and lets the reverse
      // search below find the part with the highest ticket that was written.
      std::sort(parts.begin(), parts.end(),
                [](const SFileSaveData& a, const SFileSaveData& b) { return a.Ticket < b.Ticket; });
    }
  }
  std::string error;
  // The save reports its last part that was written.
  const auto written = std::find_if(parts.rbegin(), parts.rend(),
                                    [](const SFileSaveData& part) { return !part.None; });
  SFileSaveData done = written != parts.rend() ? *written : parts.back();
  // The returned record does not carry the file, which parts still holds for the commit.
  done.File.reset();
  done.Held = false;
  if (written == parts.rend()) return done;  // nothing to write, said as each part came
  if (!CommitParts(parts, &error, log_)) {
    SMailBox::Printf(log_, kRemoteFileSaveSource, mlError, "Error during file transfer. %s",
                     error.c_str());
    for (SFileSaveData& part : parts) CloseFile(part);
    done.Failed = true;
    return done;
  }
  done.Finished = true;
  return done;
}

// A part that will not come still counts as arrived: it is marked and sent through FinishPart, so
// the rest of its group can be committed. If it was the last one outstanding, this call makes the
// commit.
SFileSaveData SRemoteFileSave::FinishNone(int32_t ticket, std::string_view reason) {
  SFileSaveData record;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const SEntry& e) { return e.Data.Ticket == ticket; });
    if (it == requests_.end()) return {};
    it->Data.None = true;
    record = it->Data;
  }
  SMailBox::Printf(log_, kRemoteFileSaveSource, mlNotice, "'%s' is not written: %.*s",
                   record.FileName.c_str(), static_cast<int>(reason.size()), reason.data());
  // Resets the pointer of this copy only. The listed part still refers to the discarded file, but
  // None makes FinishPart skip its sync and CommitParts leave it out.
  CloseFile(record);
  return FinishPart(ticket);
}

// Besides storing the name, this refreshes the caller's record from the list, with any group or
// file set since. If the ticket is not listed, the record stays unchanged.
void SRemoteFileSave::SetRemoteName(SFileSaveData& record, const std::string& name) {
  std::lock_guard lock(mutex_);
  for (SEntry& e : requests_) {
    if (e.Data.Ticket != record.Ticket) continue;
    e.Data.Named = true;
    e.Data.SecondName = name;
    record = e.Data;
    return;
  }
}

// With close false the caller takes over the file as it is, neither committed nor discarded. An
// unlisted ticket gives an empty record.
SFileSaveData SRemoteFileSave::RemoveRequest(int32_t ticket, bool close) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(requests_.begin(), requests_.end(),
                               [&](const SEntry& e) { return e.Data.Ticket == ticket; });
  if (it == requests_.end()) return {};
  SFileSaveData record = std::move(it->Data);
  requests_.erase(it);
  if (close) CloseFile(record);
  return record;
}

// Takes the part off the list and gives up the rest of its group with it. Files are closed after
// the lock is released. The record says Failed even if the ticket was no longer listed.
SFileSaveData SRemoteFileSave::Abandon(int32_t ticket) {
  SFileSaveData record;
  std::vector<SFileSaveData> gone;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const SEntry& e) { return e.Data.Ticket == ticket; });
    if (it != requests_.end()) {
      record = std::move(it->Data);
      requests_.erase(it);
      if (record.Group != 0) DropGroupLocked(record.Group, ticket, gone);
    }
  }
  CloseFile(record);
  for (SFileSaveData& part : gone) CloseFile(part);
  record.Held = false;
  record.Failed = true;
  return record;
}

bool SRemoteFileSave::TakeNext(SFileSaveData& record) {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return false;
  record = std::move(requests_.front().Data);
  requests_.erase(requests_.begin());
  return true;
}

// Takes the entry with the lowest turn, where TakeNext goes by list order. Among equal turns
// min_element picks the first, so entries that TurnEnded moved together keep their order.
bool SRemoteFileSave::TakeNextInTurn(SFileSaveData& record) {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return false;
  const auto taken =
      std::min_element(requests_.begin(), requests_.end(),
                       [](const SEntry& a, const SEntry& b) { return a.Turn < b.Turn; });
  record = std::move(taken->Data);
  requests_.erase(taken);
  return true;
}

// Sends all of a peer's entries behind the others. If one peer has turns 1 and 2 and another has
// 3, ending the first one's turn gives both of its entries 4, and the other peer is next.
void SRemoteFileSave::TurnEnded(int32_t peer) {
  std::lock_guard lock(mutex_);
  const uint64_t turn = ++turn_;
  for (SEntry& e : requests_)
    if (e.Data.PeerId == peer) e.Turn = turn;
}

// Makes the same choice as TakeNextInTurn without taking the entry. For an empty list min_element
// returns end, which is tested before it is dereferenced.
bool SRemoteFileSave::NextInTurnIsOf(int32_t peer) const {
  std::lock_guard lock(mutex_);
  const auto next =
      std::min_element(requests_.begin(), requests_.end(),
                       [](const SEntry& a, const SEntry& b) { return a.Turn < b.Turn; });
  return next != requests_.end() && next->Data.PeerId == peer;
}

void SRemoteFileSave::Append(const SFileSaveData& record) {
  std::lock_guard lock(mutex_);
  requests_.push_back({record, std::chrono::steady_clock::now(), ++turn_});
}

// The limit applies to the entries of one PeerId. Counting and adding share one lock, so two
// callers cannot both take the last free place.
bool SRemoteFileSave::AppendWithin(const SFileSaveData& record, std::size_t limit) {
  std::lock_guard lock(mutex_);
  const auto listed = std::count_if(requests_.begin(), requests_.end(), [&](const SEntry& e) {
    return e.Data.PeerId == record.PeerId;
  });
  if (static_cast<std::size_t>(listed) >= limit) return false;
  requests_.push_back({record, std::chrono::steady_clock::now(), ++turn_});
  return true;
}

// Handles one block: a little-endian ticket in the first four bytes, the kind in the fifth, data
// from kDataHeader on. An empty record means there is nothing to act on; otherwise the record
// returned shows whether the save goes on, waits for other parts, has finished or has failed.
SFileSaveData SRemoteFileSave::HandleDataBlock(const SDataBlock& block) {
  const uint32_t length = block.PayloadLength();
  if (length < kDataHeader || block.Payload() == nullptr) return {};
  const char* payload = block.Payload();
  const auto ticket = static_cast<int32_t>(GetLE32(payload));
  const auto kind = static_cast<uint8_t>(payload[4]);
  const char* data = payload + kDataHeader;
  // The length test above keeps this unsigned subtraction from wrapping round.
  const std::size_t count = length - kDataHeader;

  if (kind == kDataAnnounce || kind == kDataAnnounceToo) return AddIncoming(ticket, {}, true);

  SFileSaveData record;
  {
    std::lock_guard lock(mutex_);
    // Set for any listed or unlisted ticket, so ExpireStale waits for silence on the whole
    // connection of saves and not on a single one.
    lastBlock_ = std::chrono::steady_clock::now();
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const SEntry& e) { return e.Data.Ticket == ticket; });
    if (it != requests_.end()) {
      record = it->Data;
    } else if (const auto gone = std::find(abandoned_.begin(), abandoned_.end(), ticket);
               gone != abandoned_.end()) {
      // The rest of a save that failed, already reported.
      if (kind == kDataLast || kind == kDataFailed || kind == kDataEndOpen) abandoned_.erase(gone);
      return {};
    }
  }
  if (record.Ticket != ticket || ticket == 0) {
    // (A listed ticket is never 0: they count from 1.)
    SMailBox::Printf(log_, kRemoteFileSaveSource, mlError, "Unknown file saving ticket %x.",
                     static_cast<unsigned>(ticket));
    return {};
  }
  if (record.Dropped) {
    // Another part of its save failed: what arrives is not kept.
    if (kind == kDataLast || kind == kDataFailed || kind == kDataEndOpen)
      RemoveRequest(ticket, true);
    return {};
  }
  if (kind == kDataFailed) {
    const std::string reason(data, std::min(count, kMaxReasonLength));
    SMailBox::Printf(log_, kRemoteFileSaveSource, mlError, "The server could not save '%s'. %s",
                     record.FileName.c_str(), reason.c_str());
    return Abandon(ticket);
  }
  if (kind == kDataNone) return FinishNone(ticket, {data, std::min(count, kMaxReasonLength)});
  // An empty block in the middle writes nothing, but the last one always goes through Write,
  // because the header filter may still hold a line or owe its closing entry.
  if ((count > 0 || kind == kDataLast) && !Write(record, data, count, kind == kDataLast)) {
    // The system's reason ("No space left on device") goes with the message.
    std::string reason;
    if (record.File) {
      record.File->FailWrite();
      reason = record.File->Error();
    }
    SMailBox::Printf(log_, kRemoteFileSaveSource, mlError, "Error during file transfer. %s",
                     reason.c_str());
    // More blocks will follow unless this was the final one, so the ticket is remembered and they
    // are dropped without a message each. Past the limit the oldest ticket is forgotten, and its
    // late blocks are reported as unknown.
    if (kind != kDataLast && kind != kDataEndOpen) {
      std::lock_guard lock(mutex_);
      if (abandoned_.size() >= kMaxAbandoned) abandoned_.erase(abandoned_.begin());
      abandoned_.push_back(ticket);
    }
    return Abandon(ticket);
  }
  // The file is handed to the caller still open, without sync or commit.
  if (kind == kDataEndOpen) return RemoveRequest(ticket, false);
  if (kind != kDataLast) return record;
  return FinishPart(ticket);
}

int SRemoteFileSave::ExpireStale(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::duration timeout) {
  std::vector<SFileSaveData> gone;
  // Other parts of the saves that timed out. They are gathered after the loop, because
  // DropGroupLocked erases from the list the loop walks.
  std::vector<SFileSaveData> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      // The wait runs from the later of listing and last block. With a timeout of 60 s, an entry
      // listed at 0 s and a last block at 50 s, it expires at 110 s.
      if (now - std::max(it->Since, lastBlock_) < timeout) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->Data));
      it = requests_.erase(it);
    }
    // A save whose part timed out is given up whole.
    for (const SFileSaveData& record : gone)
      if (record.Group != 0 && !record.Dropped)
        DropGroupLocked(record.Group, record.Ticket, dropped);
  }
  for (SFileSaveData& part : dropped) CloseFile(part);
  for (SFileSaveData& record : gone) {
    CloseFile(record);
    // The failure of its save was dealt with when the part was dropped, so it gets no message of
    // its own.
    if (record.Dropped) continue;
    SMailBox::Printf(log_, kRemoteFileSaveSource, mlError,
                     "File saving ticket %x timed out; '%s' is not saved.",
                     static_cast<unsigned>(record.Ticket), record.FileName.c_str());
  }
  // Counts entries that timed out themselves, dropped ones included, but not parts given up along
  // with them.
  return static_cast<int>(gone.size());
}

// Swaps the list out under the lock and closes the files after it, so disk work does not block
// other calls. No message is logged for the saves given up, and ticket_ is not reset, so later
// requests do not reuse their numbers.
void SRemoteFileSave::Clear() {
  std::vector<SEntry> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(requests_);
    abandoned_.clear();
  }
  for (SEntry& e : gone) CloseFile(e.Data);
}

// Held and dropped parts stay listed, so they keep this false and are included in Count.
bool SRemoteFileSave::Empty() const {
  std::lock_guard lock(mutex_);
  return requests_.empty();
}

std::size_t SRemoteFileSave::Count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}
