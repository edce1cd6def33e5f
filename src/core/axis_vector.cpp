/*
 * Keeps a sweep's axes in order, sends them to a peer and applies what the peer sends back. Axis
 * creation puts signal axes first and the parameter axis last, and Normalize restores that tail
 * after a structural change. Received blocks go through two passes: footprints first work out how
 * much memory the block could make the axes need, then Deserialize applies the items to the real
 * axes. Both passes share the same item order, position counter and stopping points, so a change
 * to one needs the same change in the other. Item states and change flags record what Serialize
 * has to send next, until ResetItemStates clears them.
 */
#include "core/axis_vector.h"

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace {

constexpr const char* kAxisVectorSource = "SAxisVector";

const char* const kItemNames[7] = {"sidAxis_nAxes", "sidAxis_iAxis", "sidAxis_iAxisType", "sidAxes",
                                   "sid_iAxisTypePlus", "sidAxisUp", "sidAxisDn"};

// Compares whole kind words, so a kind that merely has the signal bit set is not placed in front
// by GetAxis.
bool IsListedSignalKind(uint32_t kind) {
  return kind == kAxisT || kind == kAxisF || kind == kAxisI || kind == kAxisA || kind == kAxisR;
}

// Whether an axis of kind k is found when kind is looked for: a signal kind
// finds any axis sharing one of its high bits, another kind only itself.
bool KindMatches(uint32_t k, uint32_t kind) {
  // Looking for kAxisT (0x10001) also finds a kAxisF axis (0x10002): the low byte is masked off
  // and 0x10000 remains. Without the signal bit the words must be equal, so 0x200 does not find an
  // axis numbered 0x201.
  return (kind & kAxisSignal) ? (k & kind & ~0xFFu) != 0 : k == kind;
}

}  // namespace

// Named, so that SAxisFootprints may hold them.
namespace axis_footprints {

// What an axis may come to hold: its variables' values (one per point), its
// point order (one per point), its axis parameter's values (one per length)
// and the objects themselves.
struct SAxisFootprint {
  uint64_t variables = 0;
  int64_t points = 1;
  int64_t blocks = 1;
  int64_t triggers = 1;
  int64_t length = 1;
  uint32_t kind = kAxisP;

  explicit SAxisFootprint(uint32_t axisKind = kAxisP) : kind(axisKind) {}
  // The counts are raised to at least 1 because a new axis has a point count of -1, which would
  // become a huge number in the unsigned arithmetic of Bytes.
  explicit SAxisFootprint(const SAxis& a)
      : variables(a.VariableCount()), points(std::max(a.GetPointCount(), 1)),
        blocks(std::max(a.GetBlockCount(), 1)), triggers(std::max(a.GetTriggers(), 1)),
        length(std::max(a.GetLength(), 1)), kind(a.GetKind()) {}

  uint64_t Bytes() const {
    // With 2 variables, 1000 points and length 1000 this gives 2 * (8000 + sizeof(SParameter)) +
    // 4000 + 8000 + sizeof(SAxis).
    const auto perVariable = static_cast<uint64_t>(points) * sizeof(double) + sizeof(SParameter);
    return variables * perVariable + static_cast<uint64_t>(points) * sizeof(int32_t) +
           static_cast<uint64_t>(length) * sizeof(double) + sizeof(SAxis);
  }
  // Each count as large as in either.
  void Widen(const SAxisFootprint& other) {
    // The kind is left alone, since it decides how Close works out the length and how the axis is
    // found.
    variables = std::max(variables, other.variables);
    points = std::max(points, other.points);
    blocks = std::max(blocks, other.blocks);
    triggers = std::max(triggers, other.triggers);
    length = std::max(length, other.length);
  }
  // As large as any step of reading the axis block item can make it; stops
  // where the axis reader stops.
  void Grow(const SSerialBlock& item) {
    // Counts only go up while the items are read: a block that sets 1000 points and then 10 is
    // counted with 1000, because the axis holds the larger size in between.
    SItemList items;
    STCPIPSerialBlock::UnpackItems(item, items);
    const SItemCounts variableCounts(items, 16, 22);
    for (size_t k = 0; k < items.size(); ++k) {
      int32_t i = 0;
      uint32_t u = 0;
      switch (items[k].Id) {
        case 16:
          // Even on a damaged item the length reached so far is closed, since the items before it
          // will have been applied by then.
          if (!items[k].GetUInt(u) || !variableCounts.Fits(k, u)) return Close();
          variables = std::max<uint64_t>(variables, u);
          break;
        case 19: ++variables; break;
        case 25:
          if (!items[k].GetUInt(u) || u > static_cast<uint32_t>(SAxis::kMaxPoints)) return Close();
          triggers = std::max<int64_t>(triggers, u);
          break;
        case 27:
          if (!items[k].GetInt(i)) return Close();
          Close();  // the length under the old kind stays counted
          kind = static_cast<uint32_t>(i);
          break;
        case 28:
          if (!items[k].GetInt(i) || i > SAxis::kMaxPoints) return Close();
          // A zero or negative count leaves points as it was, because points is never below 1.
          points = std::max<int64_t>(points, i);
          break;
        default: break;
      }
    }
    Close();
  }
  void Close() {
    // LengthOf works in 64 bits, so large counts cannot wrap before the cap. The result is cut at
    // kMaxPoints and never lowers a length counted earlier.
    const int64_t most = SAxis::LengthOf(kind, points, blocks, triggers);
    length = std::max(length, std::min<int64_t>(most, SAxis::kMaxPoints));
  }
};

}  // namespace axis_footprints

SAxisVector::SAxisVector() = default;

SAxisVector::~SAxisVector() = default;

// Destroys the axes, so pointers to them or to their variables end here. The mark makes the next
// changed-only block carry the whole list.
void SAxisVector::DeleteAll() {
  axes_.clear();
  itemStates_.Mark(sidAxis_nAxes);
}

// Compares addresses, not kinds. A null or foreign pointer gives -1, which Deserialize uses as "no
// axis chosen".
int SAxisVector::SlotOf(const SAxis* axis) const {
  for (size_t i = 0; i < axes_.size(); ++i)
    if (axes_[i] == axis) return static_cast<int>(i);
  return -1;
}

// The first match in list order wins. Not found is reported as the list size, not as -1, so
// callers compare with axes_.size().
size_t SAxisVector::FindKind(uint32_t kind) const {
  for (size_t i = 0; i < axes_.size(); ++i) {
    if (KindMatches(axes_[i]->GetKind(), kind)) return i;
  }
  return axes_.size();
}

// Finds an axis or, on request, creates it where its kind belongs: listed signal kinds in front,
// the parameter kind at the end, others just before the parameter axis. Asking a list T, P for
// kAxisX gives T, X, P.
SAxis* SAxisVector::GetAxis(uint32_t kind, bool create) {
  const size_t found = FindKind(kind);
  if (found < axes_.size()) return axes_[found];
  if (!create) return nullptr;
  if (kind == kAxisP) return CreateAxis(kLast, nullptr, kind);
  // The bare signal bit means "whichever signal axis there is" in a search; a new axis needs a
  // concrete kind, and T is the default.
  if (kind == kAxisSignal) kind = kAxisT;
  if (IsListedSignalKind(kind)) return CreateAxis(kFirst, nullptr, kind);
  const size_t p = FindKind(kAxisP);
  return p < axes_.size() ? CreateAxis(kBefore, axes_[p], kind) : CreateAxis(kLast, nullptr, kind);
}

// Returns a pointer that the list owns, or nullptr with nothing created if the reference is not in
// the list. Without a reference, kBefore appends and kAfter inserts in front.
SAxis* SAxisVector::CreateAxis(int placement, const SAxis* reference, uint32_t kind) {
  size_t at = axes_.size();
  switch (placement) {
    case kFirst: at = 0; break;
    case kLast: at = axes_.size(); break;
    case kBefore:
      if (reference) {
        const int slot = SlotOf(reference);
        if (slot < 0) return nullptr;
        at = static_cast<size_t>(slot);
      }
      break;
    case kAfter:
      if (reference) {
        const int slot = SlotOf(reference);
        if (slot < 0) return nullptr;
        at = static_cast<size_t>(slot) + 1;
      } else {
        at = 0;
      }
      break;
    default: break;
  }
  SAxis* axis = axes_.insert(at, std::make_unique<SAxis>(kind));
  itemStates_.Mark(sidAxis_nAxes);
  // The renumbering may change the kind just given: a second axis asked for as 0x200 ends up as
  // 0x202 if it follows the first.
  if (kind & kAxisS) RenumberS();
  return axis;
}

// Numbers the S axes from 1 in list order, giving 0x201, 0x202 and so on, so that exact kind
// comparisons can tell them apart. ReplaceKind keeps their names and lengths.
void SAxisVector::RenumberS() {
  uint32_t n = 0;
  for (SAxis* a : axes_)
    if (a->GetKind() & kAxisS) a->ReplaceKind(kAxisS + ++n);
}

// Gives the index into a header's strides. The five signal kinds share slot 0; kinds without a
// slot, such as P or a numbered S, give -1.
int SAxisVector::KindIndex(uint32_t kind) {
  switch (kind) {
    case kAxisX: return 1;
    case kAxisY: return 2;
    case kAxisZ: return 3;
    case kAxisT: case kAxisF: case kAxisI: case kAxisA: case kAxisR: return 0;
    default: return -1;
  }
}

// Needs the exact kind word, unlike FindKind. In T, X, Y, P moving Y up gives T, Y, X, P, while
// moving X up is refused because it would pass the signal axis. S axes keep their numbers, so
// their order in the list can differ from their numbering until the next renumbering.
bool SAxisVector::MoveAxisUp(uint32_t kind) {
  size_t i = 0;
  while (i < axes_.size() && axes_[i]->GetKind() != kind) ++i;
  if (i == axes_.size() || i == 0) return false;
  constexpr uint32_t kFixed = kAxisP | kAxisSignal;
  // Parameter and signal axes neither move nor get passed, which keeps them at the ends of the
  // list.
  if ((axes_[i]->GetKind() & kFixed) || (axes_[i - 1]->GetKind() & kFixed)) return false;
  axes_.swap(i, i - 1);
  itemStates_.Mark(sidAxis_nAxes);
  return true;
}

bool SAxisVector::MoveAxisDown(uint32_t kind) {
  size_t i = 0;
  while (i < axes_.size() && axes_[i]->GetKind() != kind) ++i;
  // The second test refuses the last axis and protects the access to slot i + 1 below.
  if (i == axes_.size() || i + 1 >= axes_.size()) return false;
  constexpr uint32_t kFixed = kAxisP | kAxisSignal;
  if ((axes_[i]->GetKind() & kFixed) || (axes_[i + 1]->GetKind() & kFixed)) return false;
  axes_.swap(i, i + 1);
  itemStates_.Mark(sidAxis_nAxes);
  return true;
}

// Brings the list into its standard form: one parameter axis at the end, no sweep axis without
// variables, S axes numbered without gaps. It may destroy axes, so pointers and slots taken before
// the call can be stale.
void SAxisVector::Normalize() {
  if (axes_.empty()) {
    CreateAxis(kLast, nullptr, kAxisT);
    CreateAxis(kLast, nullptr, kAxisP);
  }
  std::vector<SAxis*> parameterAxes;
  for (SAxis* a : axes_) {
    if (a->GetKind() & kAxisP) parameterAxes.push_back(a);
    else if (a->GetKind() & kAxisV) return;  // a setup vector stays as it is
  }
  // The parameter axis must be the last one; a new one joins the collected
  // axes, so that the variables of a misplaced one move into it.
  if (parameterAxes.empty() || parameterAxes.back() != axes_.back())
    parameterAxes.push_back(CreateAxis(kLast, nullptr, kAxisP));
  // By now the last collected axis is also the last in the list. The others hand their variables
  // to it before they are erased.
  if (parameterAxes.size() != 1) {
    SAxis* last = axes_.back();
    for (size_t i = 0; i + 1 < parameterAxes.size(); ++i) last->AddVariablesFrom(*parameterAxes[i]);
    // Runs backwards so that an erase does not shift slots still to be visited, and starts below
    // the last axis so that the parameter axis survives.
    for (size_t i = axes_.size() - 1; i-- > 0;)
      if (axes_[i]->GetKind() & kAxisP) axes_.erase(i);
  }
  constexpr uint32_t kSweepBits = kAxisS | kAxisX | kAxisY | kAxisZ;
  // An empty signal axis stays, since its kind has none of the sweep bits.
  for (size_t i = axes_.size() - 1; i-- > 0;)
    if (axes_[i]->VariableCount() == 0 && (axes_[i]->GetKind() & kSweepBits)) axes_.erase(i);
  // Erasing may have left gaps, so 0x201, 0x203 becomes 0x201, 0x202.
  uint32_t n = 0;
  for (SAxis* a : axes_)
    if (a->GetKind() & kAxisS) a->SetKind(kAxisS + ++n);
}

// Every later variable named like an earlier one gets that name plus a letter
// from "M" on. Each name's waiting variables are kept in a set, so that the
// renaming costs no search of the whole list per variable.
void SAxisVector::MakeNamesUnique() {
  // The order of this list decides who keeps a name: axis order first, then slot order. With a, a,
  // a the result is a, aM, aN.
  std::vector<SVariable*> all;
  for (SAxis* a : axes_)
    for (SVariable* v : a->Variables())
      if (v) all.push_back(v);
  std::unordered_map<std::string, std::set<size_t>> waiting;
  // Each set holds list positions in ascending order, so the earliest variable of a name comes
  // first.
  for (size_t p = 0; p < all.size(); ++p) waiting[all[p]->GetName()].insert(p);
  for (size_t p = 0; p < all.size(); ++p) {
    const std::string name = all[p]->GetName();
    // No check for end() is needed: a position stays filed under its current name until its own
    // turn.
    const auto it = waiting.find(name);
    // p is the first of its name still waiting: an earlier one would have renamed it.
    it->second.erase(p);
    const std::set<size_t> later = std::move(it->second);
    // The entry is removed before the loop inserts new names, because an insertion may rehash the
    // map and invalidate the iterator.
    waiting.erase(it);
    char letter = 'M';
    for (size_t q : later) {
      const std::string renamed = name + letter;
      ++letter;
      all[q]->SetName(renamed);
      // The new name is filed too, so a clash with an existing one is solved later: a, a, aM
      // becomes a, aM, aMM.
      waiting[renamed].insert(q);
    }
  }
}

SVariable* SAxisVector::FindVariable(const std::string& name) const {
  for (SAxis* a : axes_)
    if (SVariable* v = a->FindVariable(name)) return v;
  return nullptr;
}

// The value is also kept here, because Deserialize hands it to axes that were created after this
// call.
void SAxisVector::SetRunFlag(bool value) {
  for (SAxis* a : axes_) a->SetRunFlag(value);
  runFlag = value;
}

void SAxisVector::ResetIndexMaps() {
  for (SAxis* a : axes_) a->BuildIndexMap(false);
}

void SAxisVector::UnbindAll() {
  for (SAxis* a : axes_) a->UnbindVariables();
}

// Tests the bit rather than the word, so numbered axes such as 0x201 and 0x202 count.
int SAxisVector::CountKind200Axes() const {
  return static_cast<int>(std::count_if(axes_.begin(), axes_.end(),
                                        [](const SAxis* a) { return (a->GetKind() & kAxisS) != 0; }));
}

// The trigger count enters the axis lengths, so data headers built earlier no longer fit after
// this call.
void SAxisVector::SetTriggers(int32_t n) {
  triggers_ = n;
  for (SAxis* a : axes_) a->UpdateLength(blockCount, triggers_);
}

void SAxisVector::DefineSignalAxis(const std::string& definition, const std::string& unit) {
  for (uint32_t kind : {kAxisT, kAxisI, kAxisF, kAxisA, kAxisR})
    for (SAxis* a : axes_)
      if (a->GetKind() == kind) {
        a->DefineAxisParameter(definition, unit);
        return;
      }
}

// Makes one header per variable of object type 0 and gives it a dimension for each longer axis
// from its own onwards. Two such variables on a T axis of length 1000, followed by an X axis of
// length 10, give two headers with sizes 1000 and 10, total 10000 and strides 1 and 1000. Axis
// lengths must be up to date before the call.
void SAxisVector::BuildDataHeaders(std::vector<SDataHeader>& headers, bool setIndexes) {
  headers.clear();
  if (axes_.empty()) return;
  // Per header, the axis that holds its variable: its dimensions come from
  // that axis on, so its strides start there too (an axis without a
  // parameter before the first axis definition still needs its stride).
  std::vector<size_t> homeAxis;
  for (size_t ai = 0; ai < axes_.size(); ++ai) {
    SAxis* a = axes_[ai];
    const bool first = ai == 0;
    for (size_t j = 0; j < a->VariableCount(); ++j) {
      SVariable* v = a->GetVariable(j);
      if (!v || v->GetObjectType() != 0) continue;
      SDataHeader h;
      h.firstAxis = first;
      h.transient = first && a->GetLength() > 1;
      if (first)
        h.name = j < dataSetNames.size() ? dataSetNames[j] : "o" + std::to_string(j + 1);
      else
        h.name = v->GetName();
      h.unit = v->GetUnit();
      h.dimensions = 0;
      h.total = 1;
      h.traceLength = 1;
      h.randomOrder = (a->GetFlags() & kAxisRandom) != 0;
      h.asynchronous = !v->IsSynchronous();
      // The stream index is the header's position, so it must be set before the header is
      // appended.
      if (setIndexes) v->SetStreamIndex(static_cast<int32_t>(headers.size()));
      headers.push_back(std::move(h));
      homeAxis.push_back(ai);
    }
    const int32_t length = a->GetLength();
    // S axes and axes of length 1 add no dimension, though their variables have already received
    // headers above.
    if ((a->GetKind() & kAxisS) || length <= 1) continue;
    SParameter* firstParameter = nullptr;
    for (size_t j = 0; j < a->VariableCount() && !firstParameter; ++j) {
      SVariable* v = a->GetVariable(j);
      if (v && v->GetObjectType() == SObject::otParameter) firstParameter = dynamic_cast<SParameter*>(v);
    }
    // Runs over the headers collected so far, those of this axis and of earlier ones. Headers of
    // later axes do not get this dimension.
    for (SDataHeader& h : headers) {
      // Checked before the arrays are written at index h.dimensions. The headers are emptied
      // before throwing, so the caller never sees a half-built set.
      if (h.dimensions >= kMaxDataDimensions) {
        headers.clear();
        throw SError("BuildDataHeaders: more than 4 data dimensions.");
      }
      // Multiplied in 64 bits, so the limit is tested on the true product and the cast back below
      // loses nothing once it has passed.
      const uint64_t total = uint64_t{h.total} * static_cast<uint32_t>(length);
      if (total > kMaxDataPoints) {
        headers.clear();
        throw SError("BuildDataHeaders: too many data points.");
      }
      // Lengths here are above 1, so a trace length of 1 still means unset: it takes the size of
      // the header's first dimension.
      if (h.traceLength == 1) h.traceLength = static_cast<uint32_t>(length);
      h.axisSlots[h.dimensions] = KindIndex(a->GetKind());
      h.sizes[h.dimensions] = static_cast<uint32_t>(length);
      ++h.dimensions;
      h.total = static_cast<uint32_t>(total);
      if (a->IsSignalAxis()) h.axisDefinitions.push_back({&a->GetAxisParameter(), a, 0});
      // h.dimensions was already raised, hence the minus 1: a parameter of the first dimension
      // gets index 0.
      if (firstParameter)
        h.axisDefinitions.push_back({firstParameter, a, static_cast<int32_t>(h.dimensions) - 1});
    }
  }
  for (size_t hi = 0; hi < headers.size(); ++hi) {
    SDataHeader& h = headers[hi];
    // The stride is the product of the lengths of the slotted axes before this one, counted from
    // the header's home axis.
    uint32_t s = 1;
    for (size_t ai = homeAxis[hi]; ai < axes_.size(); ++ai) {
      const int slot = KindIndex(axes_[ai]->GetKind());
      const int32_t length = axes_[ai]->GetLength();
      if (slot < 0 || length <= 1) continue;
      h.strides[slot] = s;
      s *= static_cast<uint32_t>(length);
    }
  }
}

// ---------------------------------------------------------------------------
// Protocol

void SAxisVector::Serialize(SSerialBlock& block, bool changedOnly) {
  // A marked axis list is sent as a count plus each axis in full, because the receiver starts
  // again from blank axes. Otherwise each changed axis goes out as its index followed by its
  // changed items.
  SItemList items;
  if (itemStates_.Wanted(sidAxis_nAxes, changedOnly)) {
    items.push_back(UIntItem(sidAxis_nAxes, static_cast<uint32_t>(axes_.size())));
    for (SAxis* a : axes_) {
      SSerialBlock item(sidAxes);
      a->Serialize(item, false);
      items.push_back(std::move(item));
    }
  } else {
    for (size_t i = 0; i < axes_.size(); ++i) {
      if (!axes_[i]->HasChanges()) continue;
      // The index must come before the axis block, since the reader applies a block to the
      // position set last.
      items.push_back(UIntItem(sidAxis_iAxis, static_cast<uint32_t>(i)));
      SSerialBlock item(sidAxes);
      axes_[i]->Serialize(item, true);
      items.push_back(std::move(item));
    }
  }
  STCPIPSerialBlock::PackItems(block, items);
}

bool SAxisVector::HasChanges() const {
  if (changeFlags_ != 0 || itemStates_.AnyChanged()) return true;
  return std::any_of(axes_.begin(), axes_.end(), [](const SAxis* a) { return a->HasChanges(); });
}

// Walks received blocks as Deserialize does, with a footprint in place of
// each axis. Where the moves and new axes of a block make it unsure which axis
// an axis block reaches, that block is taken to reach the largest one.
namespace axis_footprints {

class SFootprints {
public:
  explicit SFootprints(const SOwnedList<SAxis>& current) {
    axes_.reserve(current.size());
    for (const SAxis* a : current) {
      axes_.emplace_back(*a);
      largest_.Widen(axes_.back());
    }
  }

  // The most the axes hold at any moment so far: a new axis list frees the
  // old one only after the items before it were applied.
  uint64_t Peak() const { return std::max(peak_, Bytes()); }

  // Returns at the items where Deserialize would fail; what was counted up to there remains.
  void Apply(const SItemList& items) {
    const SItemCounts axisCounts(items, sidAxis_nAxes, sidAxes);
    int64_t position = -1;
    bool rebuilt = false;
    bool unsure = false;
    for (size_t k = 0; k < items.size(); ++k) {
      const SSerialBlock& item = items[k];
      int32_t i = 0;
      uint32_t u = 0;
      switch (item.Id) {
        case sidAxis_nAxes:
          if (!item.GetInt(i) || !axisCounts.Fits(k, i)) return;
          // Axes grown before the list is replaced existed for a while, so their total is kept as
          // a peak. An untouched old list is freed before the new one fills and does not count.
          if (grown_) peak_ = std::max(peak_, Bytes());
          grown_ = false;
          axes_.assign(static_cast<size_t>(i), SAxisFootprint());
          position = 0;
          rebuilt = true;
          unsure = false;
          largest_ = SAxisFootprint();
          break;
        case sidAxis_iAxis:
          if (!item.GetInt(i)) return;
          // After a new list the blocks arrive in list order, so explicit positions are ignored,
          // as in Deserialize.
          if (!rebuilt) position = i;
          break;
        case sidAxis_iAxisType:
          if (!item.GetUInt(u)) return;
          if (!rebuilt) position = Find(u);
          break;
        case sidAxes:
          if (position >= 0 && position < static_cast<int64_t>(axes_.size())) {
            SAxisFootprint& f = axes_[static_cast<size_t>(position)];
            // The block may reach a different axis than the one at this position, so the entry is
            // first made as large as the largest axis seen.
            if (unsure) f.Widen(largest_);
            f.Grow(item);
            largest_.Widen(f);
            grown_ = true;
            ++position;
          }
          break;
        case sid_iAxisTypePlus:
          if (!item.GetUInt(u)) return;
          position = Find(u);
          if (position < 0) {
            // Appended at the end, although GetAxis may insert the real axis further forward.
            // Positions can differ from then on, which is why unsure is set below.
            axes_.emplace_back(u);
            position = static_cast<int64_t>(axes_.size()) - 1;
            grown_ = true;
          }
          unsure = true;
          break;
        case sidAxisUp:
        case sidAxisDn:
          if (!item.GetUInt(u)) return;
          // The move itself is not repeated here; treating later targets as unsure covers either
          // outcome.
          unsure = true;
          break;
        default: break;
      }
    }
  }

private:
  int64_t Find(uint32_t kind) const {
    for (size_t n = 0; n < axes_.size(); ++n)
      if (KindMatches(axes_[n].kind, kind)) return static_cast<int64_t>(n);
    return -1;
  }

  uint64_t Bytes() const {
    uint64_t bytes = 0;
    // Normalize may move the variables of every parameter axis into a new one.
    SAxisFootprint merged;
    size_t parameterAxes = 0;
    for (const SAxisFootprint& f : axes_) {
      bytes += f.Bytes();
      if (f.kind == kAxisP) {
        ++parameterAxes;
        // The variables are summed while the other counts take the maximum: parameter axes with 3
        // and 2 variables give a merged one with 5.
        merged.variables += f.variables;
        merged.Widen(f);
      }
    }
    // Same condition under which Normalize merges. The merged axis is added on top of the old ones
    // because they exist together until the old ones are erased.
    if (parameterAxes > 1 || (parameterAxes == 1 && axes_.back().kind != kAxisP))
      bytes += merged.Bytes();
    return bytes;
  }

  std::vector<SAxisFootprint> axes_;
  SAxisFootprint largest_;
  uint64_t peak_ = 0;
  bool grown_ = false;  // since the last new axis list
};

}  // namespace axis_footprints

using axis_footprints::SAxisFootprint;
using axis_footprints::SFootprints;

SAxisFootprints::SAxisFootprints(const SAxisVector& axes)
    : state_(std::make_unique<SFootprints>(axes.Axes())) {}
// Defined here because destroying state_ needs the complete SFootprints type.
SAxisFootprints::~SAxisFootprints() = default;
SAxisFootprints::SAxisFootprints(SAxisFootprints&&) noexcept = default;
SAxisFootprints& SAxisFootprints::operator=(SAxisFootprints&&) noexcept = default;

// Builds on the blocks applied before, so they must be given in the order in which the axes will
// receive them.
void SAxisFootprints::Apply(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  state_->Apply(items);
}

uint64_t SAxisFootprints::Peak() const { return state_->Peak(); }

// Works on footprints alone; the axes stay unchanged.
uint64_t SAxisVector::ValueBytesAfter(const std::vector<const SSerialBlock*>& blocks) const {
  SFootprints footprints(axes_);
  for (const SSerialBlock* block : blocks) {
    SItemList items;
    STCPIPSerialBlock::UnpackItems(*block, items);
    footprints.Apply(items);
  }
  return footprints.Peak();
}

// A total equal to the bound is accepted. The shift by 20 turns bytes into whole MB, rounded down,
// so 314572800 bytes are shown as 300.
bool SAxisVector::AcceptsValueBytes(uint64_t bytes, uint64_t bound) {
  if (bytes <= bound) return true;
  SMailBox::Printf(ServerLog, kAxisVectorSource, mlError,
                   "Axes refused: they could need %llu MB for their values, more than %llu MB.",
                   static_cast<unsigned long long>(bytes >> 20),
                   static_cast<unsigned long long>(bound >> 20));
  itemStates_.Fail(sidAxes, changeFlags_);
  return false;
}

uint32_t SAxisVector::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  SFootprints footprints(axes_);
  // The bound is taken from the peak before the block is applied to the footprints; taken
  // afterwards, it would grow with the very request it has to limit.
  const uint64_t bound = ValueBytesBound(footprints.Peak(), block.Bytes.size());
  footprints.Apply(items);
  // Refused before any axis is touched, so the old axes stay complete.
  if (!AcceptsValueBytes(footprints.Peak(), bound)) return changeFlags_;
  const SItemCounts axisCounts(items, sidAxis_nAxes, sidAxes);
  int64_t position = -1;
  bool rebuilt = false;
  // Reading ends at the first damaged item; the items before it stay applied.
  auto fail = [&](int32_t id) { return itemStates_.Fail(id, changeFlags_); };
  for (size_t k = 0; k < items.size(); ++k) {
    const SSerialBlock& item = items[k];
    int32_t i = 0;
    uint32_t u = 0;
    switch (item.Id) {
      case sidAxis_nAxes: {
        if (!item.GetInt(i) || i < 0) return fail(sidAxis_nAxes);
        // The axes follow as items 3: a larger count is damage.
        if (!axisCounts.Fits(k, i)) return fail(sidAxis_nAxes);
        DeleteAll();
        // The new axes have the default kind P until their own blocks arrive. They are appended
        // directly, since the whole list is marked once below.
        for (int32_t n = 0; n < i; ++n) axes_.push_back(std::make_unique<SAxis>());
        position = 0;
        rebuilt = true;
        itemStates_.Mark(sidAxis_nAxes);
        changeFlags_ |= kChangeStructure;
        break;
      }
      case sidAxis_iAxis:
        if (!item.GetInt(i)) return fail(sidAxis_iAxis);
        if (!rebuilt) position = i;
        break;
      case sidAxis_iAxisType:
        if (!item.GetUInt(u)) return fail(sidAxis_iAxisType);
        if (!rebuilt) {
          const size_t found = FindKind(u);
          position = found < axes_.size() ? static_cast<int64_t>(found) : -1;
        }
        break;
      case sidAxes:
        if (position >= 0 && position < static_cast<int64_t>(axes_.size())) {
          SAxis* a = axes_[static_cast<size_t>(position)];
          // Set first, because an axis made by this block does not have the flag yet.
          a->SetRunFlag(runFlag);
          const uint32_t answer = a->Deserialize(item);
          itemStates_.SetAnswer(sidAxes, answer);
          changeFlags_ |= answer;
          // During a rebuild the axes still waiting for their blocks are empty parameter axes.
          // Normalize would merge them into one and the following blocks would miss their targets.
          if ((answer & kChangeStructure) && !rebuilt) {
            Normalize();
            MakeNamesUnique();
          }
          ++position;
        }
        break;
      case sid_iAxisTypePlus: {
        if (!item.GetUInt(u)) return fail(sid_iAxisTypePlus);
        // Finds the axis or creates it, then turns it into a slot, so that the next axis block
        // goes to it.
        const int slot = SlotOf(GetAxis(u, true));
        position = slot;
        itemStates_.Mark(sidAxis_nAxes);
        changeFlags_ |= kChangeStructure;
        break;
      }
      case sidAxisUp:
        if (!item.GetUInt(u)) return fail(sidAxisUp);
        MoveAxisUp(u);
        itemStates_.Mark(sidAxis_nAxes);
        changeFlags_ |= kChangeStructure;
        break;
      case sidAxisDn:
        if (!item.GetUInt(u)) return fail(sidAxisDn);
        MoveAxisDown(u);
        itemStates_.Mark(sidAxis_nAxes);
        changeFlags_ |= kChangeStructure;
        break;
      default:
        break;
    }
  }
  return changeFlags_;
}

// Clears the axes' states as well; otherwise HasChanges stays true and a changed-only block
// repeats what was already sent.
void SAxisVector::ResetItemStates() {
  changeFlags_ = 0;
  itemStates_.Reset();
  for (SAxis* a : axes_) a->ResetItemStates();
}

// Puts the list's own failed items first, then those of each axis whose flags include
// kChangeFailed, headed by its kind letter.
std::string SAxisVector::FailedItemsText() const {
  std::string out = itemStates_.FailedItemsText(kItemNames);
  for (SAxis* a : axes_)
    if (a->GetChangeFlags() & kChangeFailed)
      out += std::string("Axis ") + a->GetKindLetter() + " " + a->FailedItemsText();
  return out;
}
