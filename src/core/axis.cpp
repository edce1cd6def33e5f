/*
 * Holds the state of one measurement axis: how many points it has, in which order they are
 * visited, where it stands now, and the variables that go with it. The point count sizes the index
 * map and the variables; kind, blocks and triggers turn it into the axis length in UpdateLength.
 * Selecting a point passes its number through the index map and hands the resulting position to
 * the parameters. The state comes from the fields of an axis line or from numbered items sent by a
 * peer, and Serialize sends it back out the same way. Setters record changes in itemStates_ and
 * changeFlags_, from which Serialize and HasChanges work.
 */
#include "core/axis.h"

#include "core/condition.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "core/variable.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <unordered_map>

namespace {

constexpr const char* kSource = "SAxis";

// A whole number field of an axis line; fallback when it is not one.
int32_t FieldToInt(const std::string& field, int32_t fallback) {
  long long v = 0;
  // The number is read into 64 bits first, so one that does not fit gives the fallback instead of
  // wrapping: 3000000000 returns fallback, not a negative value.
  if (!ParseInteger(field, v) || v < INT32_MIN || v > INT32_MAX) return fallback;
  return static_cast<int32_t>(v);
}

// One generator per thread, seeded at its first use, so shuffling needs no lock and a second
// shuffle continues the sequence instead of repeating the first.
std::mt19937& Shuffler() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace

SAxis::SAxis() {
  // Runs while axisParameter_ is still null, which is why UpdateLength tests the pointer and why
  // the parameter's length is set by hand at the end of this constructor.
  InitFields();
  axisParameter_ = std::make_unique<SParameter>("");
  axisParameter_->SetAxis(this);
  axisParameter_->SetName("<t>");
  axisParameter_->SetUnit("s");
  axisParameter_->Bind(SVariable::kAxisParamDevice, 2);
  axisParameter_->SetLength(length_);
}

// The default constructor has to finish first: SetKind recomputes the length and may pass it to
// axisParameter_.
SAxis::SAxis(uint32_t kind) : SAxis() { SetKind(kind); }

SAxis::~SAxis() = default;

void SAxis::InitFields() {
  SetObjectType(otAxis);
  pointPending_ = 0;
  kind_ = kAxisP;
  options_ = 0;
  pointIndex_ = 0;
  position_ = 0;
  repeatsDone_ = 0;
  // A count no caller asks for here, so that SetPointCount(1) below sees a difference and goes
  // through its full path: sizing the map and marking item 28.
  pointCount_ = -1;
  length_ = 1;
  blockCount_ = 1;
  triggers_ = 1;
  repeats_ = 1;
  indexMap_.assign(1, 0);
  indexMapActive_ = 0;
  SetPointCount(1);
}

// ---------------------------------------------------------------------------
// Kind and options

void SAxis::SetKind(uint32_t kind) {
  kind_ = kind;
  const char letter = KindLetter(kind);
  name_ = letter == 'P' ? "parameter" : (kind & kAxisSignal) ? "signal" : "axis";  // no item marked
  // The zeros keep the block and trigger counts. The call is needed because the kind decides which
  // counts go into the length.
  UpdateLength(0, 0);
}

// I, A, R and F are compared as whole values, the other kinds by single bits. The order of the
// tests decides when several bits are set: a signal kind that also has the X bit gives 'T', not
// 'X'. A kind that matches nothing gives 'P'.
char SAxis::KindLetter(uint32_t kind) {
  switch (kind) {
    case kAxisI: return 'I';
    case kAxisA: return 'A';
    case kAxisR: return 'R';
    case kAxisF: return 'F';
    default: break;
  }
  if (kind & kAxisSignal) return 'T';
  if (kind & kAxisX) return 'X';
  if (kind & kAxisY) return 'Y';
  if (kind & kAxisZ) return 'Z';
  if (kind & kAxisS) return 'S';
  if (kind & kAxisV) return 'V';
  return 'P';
}

char SAxis::GetKindLetter() const { return KindLetter(kind_); }

std::string SAxis::GetOptionLetters() const {
  std::string out;
  if (options_ & kAxisRandom) out += 'r';
  if (options_ & kAxisFlyBack) out += 'f';
  if (options_ & kAxisPause) out += 'p';
  return out;
}

// Only the bits change here. Setting kAxisRandom does not reorder the points by itself: MapIndex
// goes by indexMapActive_, which changes when BuildIndexMap runs.
void SAxis::SetOptionBits(uint8_t bits) {
  options_ |= bits;
  changeFlags_ |= kChangeValue;
  itemStates_.Mark(26);
}

void SAxis::ClearOptionBits(uint8_t bits) {
  options_ &= static_cast<uint8_t>(~bits);
  changeFlags_ |= kChangeValue;
  itemStates_.Mark(26);
}

uint8_t SAxis::ParseOptionLetters(const std::string& field) {
  uint8_t bits = 0;
  // Starts at 1 because the first character is not an option letter. Blanks are skipped and the
  // first unknown character ends the list: "Xr p" gives random and pause, "Xrqp" gives random
  // alone.
  for (size_t i = 1; i < field.size(); ++i) {
    const char c = field[i];
    if (c == ' ') continue;
    if (c == 'r') bits |= kAxisRandom;
    else if (c == 'f') bits |= kAxisFlyBack;
    else if (c == 'p') bits |= kAxisPause;
    else break;
  }
  return bits;
}

// ---------------------------------------------------------------------------
// Counts and positions

void SAxis::SetPointCount(int32_t n) {
  if (n != pointCount_) {
    pointCount_ = n;
    // A negative count is kept in pointCount_ but leaves the map empty, so that it never becomes a
    // huge size_t.
    indexMap_.resize(static_cast<size_t>(std::max(n, 0)));
    // Resizing alone would not leave a valid map: new entries would be 0, and a shuffled map cut
    // from 5 to 3 entries could still hold a 4. The map is therefore built afresh, shuffled again
    // only if it was in use and the random option is still set.
    BuildIndexMap(indexMapActive_ != 0);
    for (SVariable* v : variables_)
      if (v) v->SetLength(n);
    itemStates_.Mark(28);
  }
  // Outside the test on purpose of the length: it is recomputed even when the count is the same.
  UpdateLength(0, 0);
}

// Works on plain values, not on the members, so that Deserialize can test a proposed kind or count
// before storing it. For a signal kind with 1000 points and 8 triggers the length is 8000; without
// the signal bit it is 1000. Kinds holding all bits of kAxisI count blocks instead of points. The
// product of two 32-bit counts fits in the 64-bit result.
int64_t SAxis::LengthOf(uint32_t kind, int64_t points, int64_t blocks, int64_t triggers) {
  if (kind == kAxisP || kind == kAxisS + 1) return 1;
  int64_t length = (kind & kAxisI) == kAxisI ? blocks : points;
  if (kind & kAxisSignal) length *= triggers;
  return length;
}

void SAxis::UpdateLength(int32_t blockCount, int32_t triggers) {
  // A zero for either argument means "keep the present value", so 0 can't be stored through this
  // method. Only a trigger count that really changes marks its item.
  if (triggers != 0 && triggers != triggers_) {
    triggers_ = triggers;
    itemStates_.Mark(25);
  }
  if (blockCount != 0) blockCount_ = blockCount;
  const int64_t length = LengthOf(kind_, pointCount_, blockCount_, triggers_);
  // The product may exceed 32 bits, for example 100000 points times 100000 triggers; it is then
  // held at INT32_MAX instead of wrapping.
  length_ = static_cast<int32_t>(std::clamp<int64_t>(length, INT32_MIN, INT32_MAX));
  if (IsSignalAxis() && kind_ != kAxisS + 1 && axisParameter_) axisParameter_->SetLength(length_);
}

// The random option and flag must both be set for a shuffled order. The map is always reset to 0,
// 1, 2... first, so an inactive map is the plain order and a new shuffle does not depend on the
// last one.
void SAxis::BuildIndexMap(bool flag) {
  indexMapActive_ = ((options_ & kAxisRandom) && flag) ? 1 : 0;
  for (size_t i = 0; i < indexMap_.size(); ++i) indexMap_[i] = static_cast<int32_t>(i);
  if (indexMapActive_) {
    auto& rng = Shuffler();
    for (size_t i = 1; i < indexMap_.size(); ++i) {
      // A Fisher-Yates shuffle: entry i changes places with one of the entries 0 to i, itself
      // included, so each position still occurs exactly once. From 0,1,2 the draws j=0 for i=1 and
      // j=0 for i=2 give 1,0,2 and then 2,0,1.
      const size_t j = rng() % (i + 1);
      std::swap(indexMap_[i], indexMap_[j]);
    }
  }
}

int32_t SAxis::MapIndex(int32_t pointNumber) const {
  if (pointNumber >= 0 && static_cast<size_t>(pointNumber) < indexMap_.size())
    return indexMapActive_ ? indexMap_[static_cast<size_t>(pointNumber)] : pointNumber;
  // A number outside the map is logged and answered with 0, which is also a valid position;
  // callers can't tell the two apart by the result, so they check the range first as SelectPoint
  // does.
  SMailBox::Printf(ServerLog, kSource, mlError, "Index (%d) out of bounds.", pointNumber);
  return 0;
}

void SAxis::SelectPoint(int32_t n) {
  // A point outside the axis is ignored without a message, and the earlier selection stays.
  if (n < 0 || n >= pointCount_) return;
  pointIndex_ = n;
  // pointIndex_ counts through the visiting order, position_ is the place on the axis. With the
  // map 2,0,1 selecting point 0 puts the axis at position 2; without an active map both are equal.
  SetPosition(MapIndex(n));
  pointPending_ = 1;
  itemStates_.Mark(29);
  changeFlags_ |= kChangeValue | kChangeSelection;
}

// Moves the axis without touching pointIndex_, so after a direct call the two need not match
// through the index map. Among the variables only SParameter objects are told.
void SAxis::SetPosition(int32_t p) {
  if (p < 0 || p >= pointCount_) return;
  position_ = p;
  for (SVariable* v : variables_)
    if (auto* param = dynamic_cast<SParameter*>(v)) param->SelectValue(p);
  itemStates_.Mark(30);
  changeFlags_ |= kChangeValue;
}

void SAxis::SetRepeats(int32_t n) {
  repeats_ = n;
  itemStates_.Mark(31);
  changeFlags_ |= kChangeValue;
}

void SAxis::SetRepeatsDone(int32_t n) {
  repeatsDone_ = n;
  itemStates_.Mark(32);
  changeFlags_ |= kChangeValue;
}

void SAxis::CountRepeatDone() { SetRepeatsDone(repeatsDone_ + 1); }

// ---------------------------------------------------------------------------
// Variables

std::unique_ptr<SVariable> SAxis::MakeVariable(const std::string& name, int type) {
  // Builds the variable without putting it in the list: CreateVariable appends it,
  // ApplyVariableBlock puts it into an existing slot. An unknown type gives null, which both
  // callers must test.
  std::unique_ptr<SVariable> v;
  switch (type) {
    case otVariable: v = std::make_unique<SVariable>(name); break;
    case otParameter: v = std::make_unique<SParameter>(name); break;
    case otDecision: v = std::make_unique<SDecision>(name); break;
    default: return nullptr;
  }
  v->SetAxis(this);
  v->SetLength(pointCount_);
  return v;
}

SVariable* SAxis::CreateVariable(const std::string& name, int type) {
  auto v = MakeVariable(name, type);
  // The list takes the object over; the caller gets a plain pointer that must not be deleted or
  // used after the variable is removed.
  return v ? variables_.push_back(std::move(v)) : nullptr;
}

// Returns the first variable of that name; empty slots, present while a received list is being
// rebuilt, are passed over.
SVariable* SAxis::FindVariable(const std::string& name) const {
  for (SVariable* v : variables_)
    if (v && v->GetName() == name) return v;
  return nullptr;
}

int SAxis::FindVariableSlot(const SVariable* variable) const {
  for (size_t i = 0; i < variables_.size(); ++i)
    if (variables_[i] == variable) return static_cast<int>(i);
  return -1;
}

void SAxis::RemoveVariableAt(size_t slot) {
  if (slot < variables_.size()) variables_.erase(slot);
}

void SAxis::RemoveVariable(SVariable* variable) {
  // Null is turned away before the search, because an empty slot would compare equal to it.
  const int slot = variable ? FindVariableSlot(variable) : -1;
  if (slot < 0) return;
  RemoveVariableAt(static_cast<size_t>(slot));
  // Marking item 16 makes the next Serialize send the whole list again. RemoveVariableAt does
  // neither of these steps, so a caller that uses it directly has to report the change itself.
  changeFlags_ |= kChangeStructure;
  itemStates_.Mark(16);
}

void SAxis::RemoveVariableByName(const std::string& name) { RemoveVariable(FindVariable(name)); }

// Swaps neighbouring slots and sets no mark or flag; Deserialize raises kChangeStructure itself
// after the call. False when the variable is already first.
bool SAxis::MoveVariableUp(const std::string& name) {
  const int slot = FindVariableSlot(FindVariable(name));
  if (slot <= 0) return false;
  variables_.swap(static_cast<size_t>(slot), static_cast<size_t>(slot) - 1);
  return true;
}

bool SAxis::MoveVariableDown(const std::string& name) {
  const int slot = FindVariableSlot(FindVariable(name));
  if (slot < 0 || static_cast<size_t>(slot) + 1 >= variables_.size()) return false;
  variables_.swap(static_cast<size_t>(slot), static_cast<size_t>(slot) + 1);
  return true;
}

SVariable* SAxis::AddVariableCopy(const SVariable& other) {
  // The name is the key. A variable already here under that name is returned with its own
  // contents, not overwritten by other; if its type differs the result is null and nothing is
  // added.
  if (SVariable* mine = FindVariable(other.GetName()))
    return mine->GetObjectType() == other.GetObjectType() ? mine : nullptr;
  SVariable* v = CreateVariable(other.GetName(), other.GetObjectType());
  if (!v) return nullptr;
  v->SetLength(pointCount_);
  v->Assign(other);
  return v;
}

void SAxis::AddVariablesFrom(const SAxis& other) {
  for (SVariable* v : other.variables_)
    if (v) AddVariableCopy(*v);
}

void SAxis::DeleteVariables() {
  variables_.clear();
  // Unlike RemoveVariable this raises no kChangeStructure; Deserialize adds that flag itself when
  // it replaces the list.
  itemStates_.Mark(16);
}

void SAxis::UnbindVariables() {
  for (SVariable* v : variables_)
    if (v) v->Unbind();
}

void SAxis::SetRunFlag(bool value) {
  for (SVariable* v : variables_)
    if (v) v->SetRunFlag(value);
  SObject::SetRunFlag(value);
}

// An axis without variables counts as valid, and axisParameter_ is not asked.
bool SAxis::AreVariablesValid() const {
  for (SVariable* v : variables_)
    if (v && !v->IsValid()) return false;
  return true;
}

void SAxis::DefineAxisParameter(const std::string& definition, const std::string& unit) {
  axisParameter_->SetUnit(unit);
  axisParameter_->SetDefinitionText(definition);
  axisParameter_->ParseDefinition();
}

// ---------------------------------------------------------------------------
// Experiment files

SVariable* SAxis::ReadVariable(const std::string& name, SIniFileEx& ini,
                               const std::vector<SAxisSection>& sections) {
  if (sections.empty()) return nullptr;
  // When no section has the name, the first one stands in: the variable is still created, with
  // that section's object type and an empty value.
  const SAxisSection* entry = &sections.front();
  for (const auto& s : sections)
    if (ini.ValueExists(s.section, name)) {
      entry = &s;
      break;
    }
  std::string value;
  IniReadString(ini, entry->section, name, value, "");
  std::vector<std::string> pieces;
  SplitList(value, pieces, 1, ";", "");
  SVariable* v = CreateVariable(name, entry->objectType);
  if (!v) return nullptr;
  // The pieces are taken from both ends: the last is the source, the first of the rest the
  // definition, the next the type letters. Pieces a, b, c give source c, definition a, letters b;
  // a, c give no letters; c alone gives source c and an empty definition.
  v->SetSource(pieces.back());
  pieces.pop_back();
  if (!pieces.empty()) {
    v->SetDefinitionText(pieces.front());
    pieces.erase(pieces.begin());
  } else {
    v->SetDefinitionText("");
  }
  if (!pieces.empty()) v->SetTypeLetters(pieces.front());
  if (auto* param = dynamic_cast<SParameter*>(v)) param->SetDeclared(true);
  return v;
}

void SAxis::ReadDefinition(const std::vector<std::string>& fields, SIniFileEx& ini,
                           const std::vector<SAxisSection>& sections) {
  // Four fields mean at least one variable name. ReadAxisLine itself accepts three and then leaves
  // the axis without variables.
  if (fields.size() < 4) return;
  ReadAxisLine(fields, ini, sections);
}

void SAxis::ReadAxisLine(const std::vector<std::string>& fields, SIniFileEx& ini,
                         const std::vector<SAxisSection>& sections) {
  // The fields are the letters, the point count, the repeats and then the variable names. A
  // shorter line returns before anything is deleted, so the axis keeps its state.
  if (fields.size() < 3) return;
  DeleteVariables();
  for (size_t i = 3; i < fields.size(); ++i) ReadVariable(fields[i], ini, sections);
  // Must come before SetPointCount, which may rebuild the index map and reads the random option
  // for it. The variables made above still have the old length; SetPointCount gives them the new
  // one if the count changes.
  options_ = ParseOptionLetters(fields[0]);
  int32_t points = FieldToInt(fields[1], 1);
  // A count out of range falls back to one point; it is not cut to kMaxPoints.
  if (points < 0 || points > kMaxPoints) points = 1;
  SetPointCount(points);
  SetRepeats(FieldToInt(fields[2], 1));
}

// ---------------------------------------------------------------------------
// Protocol

bool SAxis::HasChanges(const SObject& object) {
  return object.GetChangeFlags() != 0 || object.HasChangedItems();
}

bool SAxis::HasChanges() const {
  // The variables travel inside the axis's own block, so a change in one of them makes the axis
  // count as changed even when its own items are not.
  if (HasChanges(static_cast<const SObject&>(*this))) return true;
  return std::any_of(variables_.begin(), variables_.end(),
                     [](const SVariable* v) { return v && HasChanges(*v); });
}

void SAxis::Serialize(SSerialBlock& block, bool changedOnly) {
  SItemList items;
  SObject::WriteItems(items, changedOnly);
  auto wanted = [&](int id) { return itemStates_.Wanted(id, changedOnly); };
  if (wanted(0)) items.push_back(TextItem(0, GetName()));
  if (wanted(25)) items.push_back(UIntItem(25, static_cast<uint32_t>(triggers_)));
  if (wanted(27)) items.push_back(UIntItem(27, kind_));
  // The byte is sent as a signed number and the receiver masks it back: options 0x81 go out as
  // -127, and -127 & 0xFF is 0x81 again.
  if (wanted(26)) items.push_back(IntItem(26, static_cast<int32_t>(static_cast<int8_t>(options_))));
  if (wanted(28)) items.push_back(IntItem(28, pointCount_));
  if (wanted(31)) items.push_back(IntItem(31, repeats_));
  // A marked list is sent whole: the count, then every variable in full. Otherwise each changed
  // variable is sent with its changes alone, after an item saying which one it is. The point count
  // goes out earlier, so that variables the receiver creates get the right length.
  if (wanted(16)) {
    // Empty slots exist only while a received list is rebuilt; they are not sent.
    const auto count = std::count_if(variables_.begin(), variables_.end(),
                                     [](const SVariable* v) { return v != nullptr; });
    items.push_back(UIntItem(16, static_cast<uint32_t>(count)));
    for (SVariable* v : variables_) {
      if (!v) continue;
      SSerialBlock item(22);
      v->Serialize(item, false);
      items.push_back(std::move(item));
    }
  } else {
    for (size_t i = 0; i < variables_.size(); ++i) {
      SVariable* v = variables_[i];
      if (!v || !HasChanges(*v)) continue;
      // A variable whose name item has a state other than 0 is addressed by slot, since the
      // receiver may still know it under another name; the rest are addressed by name.
      if (v->GetItemState(0) != 0) items.push_back(IntItem(17, static_cast<int32_t>(i)));
      else items.push_back(TextItem(18, v->GetName()));
      SSerialBlock item(22);
      v->Serialize(item, true);
      items.push_back(std::move(item));
    }
  }
  // The selection follows the variables because the receiver hands the position to its parameters.
  // Item 30 must come after 29: SelectPoint there derives a position from the receiver's own index
  // map, which may be shuffled differently, and item 30 then puts the sent position in its place.
  if (wanted(29)) items.push_back(IntItem(29, pointIndex_));
  if (wanted(30)) items.push_back(IntItem(30, position_));
  if (wanted(31)) items.push_back(IntItem(31, repeats_));
  if (wanted(32)) items.push_back(IntItem(32, repeatsDone_));
  STCPIPSerialBlock::PackItems(block, items);
}

void SAxis::ApplyVariableBlock(const SSerialBlock& item, int32_t position) {
  // The name and object type the block carries.
  SItemList inner;
  // The block is unpacked here only to learn name and type before the variable reads it in full.
  // The caller has checked that position is a slot of the list.
  STCPIPSerialBlock::UnpackItems(item, inner);
  std::string name;
  bool typeSeen = false, typeFailed = false;
  // A block without a type creates a plain variable in an empty slot but leaves the class of an
  // existing one alone, because neither typeSeen nor typeFailed is set then.
  int type = otVariable;
  for (const auto& x : inner) {
    if (x.Id == 0) {
      name = x.GetText();
    } else if (x.Id == 1) {
      int32_t t = 0;
      typeFailed = !x.GetInt(t);
      typeSeen = !typeFailed;
      if (typeSeen) type = static_cast<int8_t>(t & 0xFF);
    }
  }
  const size_t at = static_cast<size_t>(position);
  SVariable* slot = variables_[at];
  // A variable of another class than the block says is replaced, so that
  // its object type always tells its class.
  if (slot && ((typeFailed && slot->GetObjectType() != otVariable) ||
               (typeSeen && type != slot->GetObjectType())))
    slot = nullptr;
  if (!slot) {
    auto v = MakeVariable(name, typeFailed ? otVariable : type);
    // An unknown type returns before the slot is touched, so a variable already there stays.
    if (!v) return;
    v->SetRunFlag(GetRunFlag());
    slot = variables_.replace(at, std::move(v));
    changeFlags_ |= kChangeStructure;
  }
  // The answers are gathered with OR, so the bits of several variables in one message add up
  // instead of the last one winning.
  itemStates_.SetAnswer(22, itemStates_.Answer(22) | slot->Deserialize(item));
  // A variable's answer bits in the axis's terms.
  const uint32_t collected = itemStates_.Answer(22);
  // The bits change meaning on the way up: a variable's kChangeSource becomes kChangeBinding here,
  // and its kChangeDefinition becomes kChangeSource. Copying them straight across would report the
  // wrong kind of change.
  if (collected & kChangeValue) changeFlags_ |= kChangeValue;
  if (collected & kChangeSource) changeFlags_ |= kChangeBinding;
  if (collected & kChangeDefinition) changeFlags_ |= kChangeSource;
  if (collected & kChangeSelection) changeFlags_ |= kChangeVarSelection;
}

uint32_t SAxis::Deserialize(const SSerialBlock& block) {
  // Items are applied in the order they arrive, and one that can't be read or is out of range ends
  // the call at once; what came before it stays applied.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  const SItemCounts variableCounts(items, 16, 22);
  // Slot of the first variable of each name, so that an update naming every
  // variable does not search the list once per name; rebuilt after any item
  // that may change slots or names.
  std::unordered_map<std::string, size_t> slotsByName;
  bool slotsValid = false;
  // The slot the next item 22 goes to. At -1, before any item has chosen a slot, such an item is
  // dropped.
  int32_t position = -1;
  for (size_t k = 0; k < items.size(); ++k) {
    const SSerialBlock& item = items[k];
    int32_t i = 0;
    uint32_t u = 0;
    if (item.Id == 16 || item.Id == 19 || item.Id == 20 || item.Id == 21 || item.Id == 23 ||
        item.Id == 24)
      slotsValid = false;
    switch (item.Id) {
      case 16: {
        if (!item.GetUInt(u)) return FailItem(16);
        // The variables follow as items 22: a larger count is damage.
        if (!variableCounts.Fits(k, u)) return FailItem(16);
        DeleteVariables();
        // Makes empty slots for the items 22 to fill. After a count of 3, three such items fill
        // slots 0, 1 and 2, as position moves on after each.
        variables_.resize(u);
        position = 0;
        changeFlags_ |= kChangeStructure;
        break;
      }
      case 17:
        if (!item.GetInt(i)) return FailItem(17);
        position = i;
        break;
      case 18: {
        if (!slotsValid) {
          slotsByName.clear();
          // emplace keeps the first entry for a name, so duplicates resolve to the same variable
          // as in FindVariable.
          for (size_t s = 0; s < variables_.size(); ++s)
            if (variables_[s]) slotsByName.emplace(variables_[s]->GetName(), s);
          slotsValid = true;
        }
        const auto found = slotsByName.find(item.GetText());
        if (found != slotsByName.end()) position = static_cast<int32_t>(found->second);
        break;
      }
      case 19:
        // Adds an empty slot and points at it; the item 22 that follows creates the variable
        // there.
        variables_.push_back(nullptr);
        position = static_cast<int32_t>(variables_.size()) - 1;
        itemStates_.Mark(16);
        changeFlags_ |= kChangeStructure;
        break;
      case 20:
        if (!item.GetInt(i)) return FailItem(20);
        if (i >= 0 && static_cast<size_t>(i) < variables_.size()) RemoveVariable(variables_[static_cast<size_t>(i)]);
        break;
      case 21:
        RemoveVariableByName(item.GetText());
        break;
      case 22:
        if (position >= 0 && static_cast<size_t>(position) < variables_.size()) {
          const SVariable* before = variables_[static_cast<size_t>(position)];
          const std::string name = before ? before->GetName() : std::string();
          ApplyVariableBlock(item, position);
          const SVariable* after = variables_[static_cast<size_t>(position)];
          // Applying a block may put another object in the slot or rename the one there; either
          // would leave slotsByName pointing wrong.
          if (after != before || (after && after->GetName() != name)) slotsValid = false;
          ++position;
        }
        break;
      case 23:
        MoveVariableUp(item.GetText());
        changeFlags_ |= kChangeStructure;
        break;
      case 24:
        MoveVariableDown(item.GetText());
        changeFlags_ |= kChangeStructure;
        break;
      case 25:
        if (!item.GetUInt(u)) return FailItem(25);
        // Zero keeps the present trigger count, as in UpdateLength, so the length is tested with
        // the count that will really apply. The test comes before the store, so a refused item
        // changes nothing.
        if (u > static_cast<uint32_t>(kMaxPoints) ||
            LengthOf(kind_, pointCount_, blockCount_, u ? u : triggers_) > kMaxPoints)
          return FailItem(25);
        UpdateLength(blockCount_, static_cast<int32_t>(u));
        changeFlags_ |= kChangeStructure;
        break;
      case 26:
        if (!item.GetInt(i)) return FailItem(26);
        options_ = static_cast<uint8_t>(i & 0xFF);
        changeFlags_ |= kChangeStructure | kChangeDefinition;
        break;
      case 27:
        if (!item.GetInt(i)) return FailItem(27);
        // The same counts can give a longer axis under another kind, for example once triggers
        // multiply the points, so the new kind is tested before it is stored.
        if (LengthOf(static_cast<uint32_t>(i), pointCount_, blockCount_, triggers_) > kMaxPoints)
          return FailItem(27);
        kind_ = static_cast<uint32_t>(i);
        UpdateLength(0, 0);
        changeFlags_ |= kChangeStructure;
        break;
      case 28:
        if (!item.GetInt(i)) return FailItem(28);
        if (i > kMaxPoints || LengthOf(kind_, i, blockCount_, triggers_) > kMaxPoints)
          return FailItem(28);
        // A negative count leaves the present one as it is and only raises the flag.
        if (i >= 0) SetPointCount(i);
        changeFlags_ |= kChangeStructure;
        break;
      case 29:
        if (!item.GetUInt(u)) return FailItem(29);
        // Cutting at INT32_MAX keeps the cast from going negative; SelectPoint then ignores the
        // value as past the last point.
        SelectPoint(static_cast<int32_t>(std::min<uint32_t>(u, INT32_MAX)));
        break;
      case 30:
        if (!item.GetUInt(u)) return FailItem(30);
        SetPosition(static_cast<int32_t>(std::min<uint32_t>(u, INT32_MAX)));
        break;
      case 31:
        if (!item.GetUInt(u)) return FailItem(31);
        SetRepeats(static_cast<int32_t>(u));
        changeFlags_ |= kChangeValue;
        break;
      case 32:
        if (!item.GetUInt(u)) return FailItem(32);
        SetRepeatsDone(static_cast<int32_t>(u));
        changeFlags_ |= kChangeValue;
        break;
      default:
        // Ids not handled above, such as the name in item 0, go to the base class.
        SObject::ReadItem(item);
        break;
    }
  }
  // The flags are not cleared at the start of this call, so the result also holds bits raised
  // earlier.
  return changeFlags_;
}

void SAxis::ResetItemStates() {
  SObject::ResetItemStates();
  // 16 to 32 are the axis's own item ids; the base class call above takes care of its own. The
  // variables keep separate states and have to be reset too.
  itemStates_.SetRange(16, 32, kItemUnchanged);
  for (SVariable* v : variables_)
    if (v) v->ResetItemStates();
}

void SAxis::MarkAllChanged() {
  SObject::MarkAllChanged();
  // Assigned, not added with OR, and after the base class call, so this value stands whatever that
  // call left in the flags.
  changeFlags_ = kChangeAllMarked;
  itemStates_.SetRange(16, 32, kItemChanged);
  for (SVariable* v : variables_)
    if (v) v->MarkAllChanged();
}

std::string SAxis::FailedItemsText() const {
  std::string out = itemStates_.FailedItemsText(16, 32);
  // A variable contributes only when its own flags hold kChangeFailed; its name precedes its list,
  // so that equal item ids of different variables can be told apart.
  for (SVariable* v : variables_)
    if (v && (v->GetChangeFlags() & kChangeFailed)) out += v->GetName() + " " + v->FailedItemsText() + " ";
  return out;
}
