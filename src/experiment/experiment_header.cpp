// The experiment's text header (".exp", ".tpl"): writing and loading.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "experiment/experiment_header_keys.h"

namespace {

const char* const kExperimentHeaderSource = "SExperiment";
// A value on one header line: line breaks would end the line early.
std::string OneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Items joined by ", ". A separator inside an item is escaped, so that the
// list reads back item by item; other items are written as they are.
std::string JoinList(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    for (char c : items[i]) {
      if (c == hdr::kListSeparator[0]) s += hdr::kListEscape;
      s += c;
    }
  }
  return s;
}

std::string VariableValue(const SVariable& v) {
  return v.GetDefinitionText() + ";" + v.GetTypeLetters() + ";" + DeviceTextForFile(v);
}

// Reads a header whole once its size and line count are within the caps;
// empty when it cannot be read, and then a refusal names the cap it broke.
std::string ReadHeaderFile(const std::string& path, std::string& refusal) {
  // A link is followed only when this user made it: in a shared folder
  // another user would choose what loads.
  struct stat link = {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
    refusal =
        "Experiment load error. '" + path + "' is a link another user made: it is not followed.";
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    refusal = "Experiment load error. '" + path + "' " +
              (std::filesystem::exists(path, ec) ? "is not a file." : "does not exist.");
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    refusal =
        "Experiment load error. '" + path + "' cannot be opened: " + std::strerror(errno) + ".";
    return {};
  }
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size <= 0) {
    refusal = "Experiment load error. '" + path + "' is empty.";
    return {};
  }
  if (static_cast<uint64_t>(size) > kMaxHeaderBytes) {
    refusal = "Experiment load error. Header file '" + path + "' holds " +
              std::to_string(static_cast<long long>(size)) + " bytes (" +
              std::to_string(kMaxHeaderBytes) + " allowed).";
    return {};
  }
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), size);
  text.resize(static_cast<size_t>(in.gcount()));
  // Each line becomes a string and an ini entry, several times its bytes.
  const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (lines > kMaxHeaderLines) {
    refusal = "Experiment load error. Header file '" + path + "' holds " + std::to_string(lines) +
              " lines (" + std::to_string(kMaxHeaderLines) + " allowed).";
    return {};
  }
  return text;
}

// Whether a variable of that name is on one of the axes.
bool NamedByAnAxis(const SAxisVector& axes, const std::string& name) {
  for (const SAxis* axis : axes.Axes()) {
    if (!axis) continue;
    for (const SVariable* v : axis->Variables())
      if (v && v->GetName() == name) return true;
  }
  return false;
}

// Whether key is "<name>_<n>", a piece of the long value or text under name.
bool IsPieceOfALongValue(SIniFileEx& ini, const char* section, const std::string& key) {
  const size_t underscore = key.rfind('_');
  if (underscore == std::string::npos || underscore + 1 == key.size() ||
      key.find_first_not_of("0123456789", underscore + 1) != std::string::npos)
    return false;
  const std::string head = ini.ReadString(section, key.substr(0, underscore), "");
  return head.starts_with("*****") || head.starts_with("**T**");
}

// One axis line of the header: "transient" or "sweepN", its fields, its kind.
struct SAxisLine {
  std::string key;
  std::vector<std::string> fields;
  uint32_t kind;
};

// Bytes the axis lines will size when they are built: per point an index, a
// value for each parameter the line names (a name is a parameter when the
// first section holding it is "params", as the axis reader looks it up) and
// one for a signal axis's own parameter. Counted over lines, not axes: a line
// repeating a kind builds the axis again.
uint64_t AxisLineBytes(const std::vector<SAxisLine>& lines, SIniFileEx& ini, uint64_t most) {
  uint64_t bytes = 0;
  for (const auto& line : lines) {
    long long points = 0;
    if (!ParseInteger(line.fields[1], points) || points <= 0) continue;
    uint64_t parameters = (line.kind & kAxisSignal) ? 1 : 0;
    for (size_t i = 3; i < line.fields.size(); ++i)
      if (!ini.ValueExists(hdr::kVariableSections[0], line.fields[i]) &&
          ini.ValueExists(hdr::kVariableSections[1], line.fields[i]))
        ++parameters;
    bytes += static_cast<uint64_t>(points) * (sizeof(int32_t) + parameters * sizeof(double));
    // A line adds at most 2^24 points times the names a capped file holds: no overflow.
    if (bytes > most) break;
  }
  return bytes;
}

// Info fields as a header section: "name = value" per field. A text of several
// lines goes in the multi-line form ("**T**", one line per numbered key, then
// "*****") that the loader joins again; written as it is, its further lines
// would be read as keys or sections of their own.
void WriteInfoSection(std::ostream& out, const SInfoFields& fields, const char* section) {
  out << "\n[" << section << "]\n";
  for (const auto& f : fields.fields) {
    const std::string value = f.Kind() == kInfoMemo ? f.text : f.FormatValue();
    if (value.find_first_of("\r\n") == std::string::npos) {
      out << f.name << " = " << value << '\n';
      continue;
    }
    const std::vector<std::string> lines = SplitFileLines(value);
    out << f.name << " = **T**\n";
    for (size_t i = 0; i < lines.size(); ++i)
      out << f.name << '_' << i << " = " << OneLine(lines[i]) << '\n';
    out << f.name << '_' << lines.size() << " = *****\n";
  }
}

// The header's lines for the ini reader: the program's lines left out, so that
// a program line that looks like a section or a key (an escaped "[" line is
// one after its blanks) never lands in another section.
std::string IniTextWithoutProgram(const std::vector<std::string>& lines) {
  auto isProgramLine = [](const std::string& line) {
    if (line.size() != 9) return false;
    std::string lower = line;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == std::string("[") + hdr::kProgram + "]";
  };
  std::string text;
  bool inProgram = false, programSeen = false;
  for (const auto& line : lines) {
    if (inProgram && !line.empty() && line[0] == '[') inProgram = false;
    if (!inProgram) {
      text += line;
      text += '\n';
    }
    if (!programSeen && isProgramLine(line)) inProgram = programSeen = true;
  }
  return text;
}

// The scan axis: the last of the experiment's axes.
SAxis* ScanAxisOf(SAxisVector& axes) {
  return axes.Count() >= 2 ? axes.GetAt(axes.Count() - 1) : nullptr;
}

// "stored/planned" when a run ended before its planned scans; else empty.
std::string StoredScansText(SAxisVector& axes) {
  const SAxis* scans = ScanAxisOf(axes);
  if (!scans || scans->GetRepeatsDone() <= 0 || scans->GetRepeatsDone() >= scans->GetRepeats())
    return {};
  return std::to_string(scans->GetRepeatsDone()) + "/" + std::to_string(scans->GetRepeats());
}

// Takes a copy's record of the scans its run stored back onto its scan axis,
// so that a copy saved from it says so again.
void ReadStoredScans(SIniFileEx& ini, SAxisVector& axes, SMailBox* log) {
  const std::string text = ini.ReadString(hdr::kStreams, hdr::kStoredScans, "");
  SAxis* scans = ScanAxisOf(axes);
  if (text.empty() || !scans) return;
  const size_t slash = text.find('/');
  long long stored = 0, planned = 0;
  if (slash == std::string::npos || !ParseInteger(text.substr(0, slash), stored) ||
      !ParseInteger(text.substr(slash + 1), planned) || stored <= 0 || stored >= planned) {
    SMailBox::Printf(log, kExperimentHeaderSource, mlNotice,
                     "The scans stored (%s = %s) do not read as fewer scans than planned; left "
                     "out.",
                     hdr::kStoredScans, OneLine(text.substr(0, 40)).c_str());
    return;
  }
  // A scan axis line read without its repeats (three items) cannot hold it.
  if (planned == scans->GetRepeats()) scans->SetRepeatsDone(static_cast<int32_t>(stored));
}

// Values of the parameters as their definitions give them, so that exports
// and listings of a loaded experiment show them at once. The definition
// texts stay as the file holds them (parsing writes them in a normal form).
void EvaluateLoadedParameters(SAxisVector& axes) {
  for (SAxis* axis : axes.Axes()) {
    if (!axis) continue;
    for (SVariable* v : axis->Variables()) {
      auto* p = dynamic_cast<SParameter*>(v);
      if (!p || p->GetObjectType() != SObject::otParameter) continue;
      const std::string text = p->GetDefinitionText();
      p->ParseDefinition();
      p->SetDefinitionText(text);
    }
  }
}

// "datacrc" alone on a line of [general]: the ini reader drops such a line,
// and the data would then load unchecked.
bool HasBareDataCrcLine(const std::vector<std::string>& lines) {
  auto folded = [](std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
  };
  bool inGeneral = false;
  for (const auto& line : lines) {
    const std::string_view t = Trim(line, " \t");
    if (!t.empty() && t[0] == '[') {
      const size_t close = t.find(']');
      inGeneral = folded(Trim(t.substr(1, close == std::string_view::npos ? close : close - 1),
                              " \t")) == hdr::kGeneral;
      continue;
    }
    if (!inGeneral || t.find('=') != std::string_view::npos) continue;
    const std::string_view word = t.substr(0, t.find_first_of(" \t"));
    if (folded(word) == hdr::kDataCrc) return true;
  }
  return false;
}

// Why the header is no whole header of an experiment; empty when it is one.
std::string WholeHeaderRefusal(SIniFileEx& ini, const std::vector<std::string>& lines,
                               const std::string& path) {
  if (!ini.ValueExists(hdr::kGeneral, hdr::kVersion)) {
    return "Experiment load error. '" + path +
           "' is not an experiment header: its [general] section has no version.";
  }
  // Every header written has its axes; one without them was cut short, and
  // would load as another experiment.
  if (!ini.ValueExists(hdr::kSweep, hdr::kTransient) &&
      !ini.ValueExists(hdr::kSweep, std::string(hdr::kSweepPrefix) + "0")) {
    return "Experiment load error. Header '" + path +
           "' has no axes (no [sweep] transient or sweep0 line): it is cut short or not "
           "a whole header.";
  }
  // One that records its data file was written whole by the program, which
  // always writes these sections: without one it was cut short.
  if (ini.ValueExists(hdr::kGeneral, hdr::kDataSize))
    for (const char* section :
         {hdr::kStreams, hdr::kProgram, hdr::kWarmup, hdr::kSampleInfo, hdr::kExpInfo})
      if (!ini.SectionExists(section)) {
        return "Experiment load error. Header '" + path + "' has no [" + section +
               "] section, which every saved header has: it is cut short.";
      }
  if (HasBareDataCrcLine(lines)) {
    return "Experiment load error. Header '" + path + "' has a line \"" + hdr::kDataCrc +
           "\" without \"=\": the data file cannot be checked. Write it as \"" + hdr::kDataCrc +
           " = \" and eight hex digits, or remove it to load the pair unchecked.";
  }
  return {};
}

// Exp axis lines: "transient", then "sweep0", "sweep1", ... while they
// exist. An axis without variables is written as three items (kind,
// points, repeats); a line with fewer is no axis and is skipped.
std::vector<SAxisLine> ReadAxisLines(SIniFileEx& ini) {
  std::vector<SAxisLine> axisLines;
  const std::string sweep0 = std::string(hdr::kSweepPrefix) + "0";
  std::string key = ini.ValueExists(hdr::kSweep, hdr::kTransient) ? hdr::kTransient : sweep0;
  int next = key == hdr::kTransient ? 0 : 1;
  std::vector<std::string> fields;
  while (ini.ValueExists(hdr::kSweep, key)) {
    IniReadList(ini, fields, hdr::kSweep, "", "", ",", key);
    if (fields.size() >= 3 && !fields[0].empty()) {
      const uint32_t kind = SExperiment::AxisKindFromLetter(fields[0][0]);
      const bool endsList = kind == 0x100 || (key == hdr::kTransient && !(kind & 0x10000));
      // Earlier readers skipped every three-item line: one that would end
      // the list still is skipped, so the axes after it load as they did.
      if (fields.size() == 3 && endsList) {
        key = hdr::kSweepPrefix + std::to_string(next++);
        continue;
      }
      if (key == hdr::kTransient && !(kind & 0x10000)) break;
      axisLines.push_back({key, fields, kind});
      if (kind == 0x100) break;
    }
    key = hdr::kSweepPrefix + std::to_string(next++);
  }
  return axisLines;
}

// The data file's size and checksum as the header records them; the reason
// when the checksum is there but does not read.
std::string ReadDataRecord(SIniFileEx& ini, const std::string& path, int64_t& dataSize,
                           std::optional<uint32_t>& dataCrc) {
  const std::string size = ini.ReadString(hdr::kGeneral, hdr::kDataSize, "");
  long long value = -1;
  dataSize = !size.empty() && ParseInteger(size, value) && value >= 0 ? value : -1;
  const std::string crc = ini.ReadString(hdr::kGeneral, hdr::kDataCrc, "");
  uint32_t sum = 0;
  const auto parsed = std::from_chars(crc.data(), crc.data() + crc.size(), sum, 16);
  dataCrc.reset();
  if (crc.size() == 8 && parsed.ec == std::errc() && parsed.ptr == crc.data() + crc.size()) {
    dataCrc = sum;
    return {};
  }
  if (!ini.ValueExists(hdr::kGeneral, hdr::kDataCrc)) return {};
  // A checksum that does not read would let any data file of the right size
  // load as this header's.
  return "Experiment load error. Header '" + path +
         "' records the checksum of its data file as \"" + crc.substr(0, 40) +
         "\", which is not eight hex digits: the data file cannot be checked. Remove the line \"" +
         hdr::kDataCrc + " = ...\" to load the pair unchecked.";
}

}  // namespace

bool SExperiment::WriteHeader(std::ostream& out, bool normalized, const std::string& runnerName,
                              int32_t dataFormat, std::optional<uint32_t> dataCrc) {
  auto key = [&out](const char* k) -> std::ostream& { return out << k << " = "; };
  auto section = [&out](const char* s) { out << "\n[" << s << "]\n"; };
  out << '[' << hdr::kGeneral << "]\n";
  key(hdr::kVersion) << hdr::kVersionValue << '\n';
  key(hdr::kDemon) << OneLine(runnerName) << '\n';
  key(hdr::kName) << OneLine(name) << '\n';
  key(hdr::kDConfig) << OneLine(deviceConfigName) << '\n';
  key(hdr::kPConfig) << OneLine(pulseConfigName) << '\n';
  key(hdr::kNormalized) << (normalized ? "true" : "false") << '\n';
  // Times of a run, or of the file it was read from; none made up. A
  // header without data (a template, settings alone) records no run.
  if (dataFormat == 0 || dataFormat == 1) {
    if (startTime != 0) key(hdr::kStartTime) << FormatHeaderTime(startTime) << '\n';
    if (finishTime != 0) key(hdr::kFinishTime) << FormatHeaderTime(finishTime) << '\n';
    // A total read apart from the start (whose line did not read) stays.
    if (totalTime >= 0) key(hdr::kTotalTime) << FormatRunDuration(totalTime) << '\n';
  }
  key(hdr::kTFormat) << static_cast<int>(tformat) << '\n';
  key(hdr::kStreamAxis) << streamAxis << '\n';
  key(hdr::kStreamType) << static_cast<int>(streamType) << '\n';
  if (dataFormat == 0 || dataFormat == 1) {
    key(hdr::kDataSize) << BinaryDataSize(dataFormat) << '\n';
    if (dataCrc) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(*dataCrc));
      key(hdr::kDataCrc) << hex << '\n';
    }
  }
  section(hdr::kText);

  section(hdr::kSweep);
  int n = 0;
  for (const SAxis* axis : expAxes.Axes()) {
    if (!axis) continue;
    const std::string axisKey = axis->IsSignalAxis() ? std::string(hdr::kTransient)
                                                     : hdr::kSweepPrefix + std::to_string(n++);
    key(axisKey.c_str()) << AxisLine(*axis) << '\n';
  }

  for (int type = 0; type < 3; ++type) {
    section(hdr::kVariableSections[type]);
    for (const SAxis* axis : expAxes.Axes()) {
      if (!axis) continue;
      for (const SVariable* v : axis->Variables())
        if (v && v->GetObjectType() == type)
          WriteHeaderValue(out, v->GetName(), OneLine(VariableValue(*v)));
    }
    for (const SUnappliedLine& line : unappliedVariables)
      if (line.section == type && !NamedByAnAxis(expAxes, line.key))
        WriteHeaderValue(out, OneLine(line.key), OneLine(line.value));
  }

  std::vector<std::string> names, units, dwells, scans, pointScans;
  bool shortScans = false;
  for (const SDataStream* s : streams) {
    names.push_back(s->name);
    units.push_back(s->unit);
    dwells.push_back(FormatWithPrefix(s->GetDwellTime(), "s", 1, 6, true));
    // A normalized copy holds means, of one scan's weight; none is none.
    scans.push_back(std::to_string(normalized ? std::min(s->GetScans(), 1u) : s->GetScans()));
    uint32_t of = 0;
    const std::vector<SShortScans> runs = s->GetShortScans(of);
    shortScans = shortScans || !runs.empty();
    pointScans.push_back(FormatShortScans(runs, of));
  }
  section(hdr::kStreams);
  key(hdr::kNames) << OneLine(JoinList(names)) << '\n';
  key(hdr::kUnits) << OneLine(JoinList(units)) << '\n';
  key(hdr::kDwellTime) << JoinList(dwells) << '\n';
  key(hdr::kTriggers) << expAxes.GetTriggers() << '\n';
  key(hdr::kScans) << JoinList(scans) << '\n';
  if (shortScans) WriteHeaderValue(out, hdr::kPointScans, JoinList(pointScans));
  // A copy with data says how many scans a run ended early stored.
  if (const std::string stored = StoredScansText(expAxes);
      !stored.empty() && (dataFormat == 0 || dataFormat == 1))
    WriteHeaderValue(out, hdr::kStoredScans, stored);
  if (runStopped && (dataFormat == 0 || dataFormat == 1))
    WriteHeaderValue(out, hdr::kRunEnd, hdr::kRunEndStopped);

  section(hdr::kProgram);
  for (const auto& line : programText) out << EscapeProgramLine(OneLine(line)) << '\n';

  for (size_t i = 0; i < 3; ++i) {
    section(hdr::kSetupSections[i]);
    if (i >= setupAxes.Count() || !setupAxes.GetAt(i)) continue;
    for (const SVariable* v : setupAxes.GetAt(i)->Variables())
      if (v && v->GetObjectType() == SObject::otParameter)
        out << v->GetName() << " = "
            << OneLine(v->GetDefinitionText() + ";" + DeviceTextForFile(*v)) << '\n';
  }

  section(hdr::kScope);
  scope.WriteText(out);

  section(hdr::kPack);
  key(hdr::kPackAxis) << packAxis << '\n';
  key(hdr::kMaxSeqPerShot) << maxSeqPerShot << '\n';
  out << '\n';

  section(hdr::kWarmup);
  key(hdr::kWarmUp) << static_cast<int>(warmUp) << '\n';
  key(hdr::kWarmUpScans) << warmUpScans << '\n';
  key(hdr::kWarmUpTime) << FormatWithPrefix(warmUpTime, "s", 1, -3, true) << '\n';
  out << '\n';

  const std::string* previous = nullptr;
  for (const auto& record : deviceSettings) {
    if (!previous || record.device != *previous) out << "\n[" << OneLine(record.device) << "]\n";
    previous = &record.device;
    out << OneLine(record.property) << " = " << OneLine(record.value) << '\n';
  }
  return true;
}

void SExperiment::WriteInfoSections(std::ostream& out) {
  WriteInfoSection(out, InfoFieldsForFile(sampleInfo), hdr::kSampleInfo);
  WriteInfoSection(out, InfoFieldsForFile(expInfo), hdr::kExpInfo);
}

// The run the file records, as it was; a header without one (a template)
// records none. A time line that names no moment a clock shows (Feb 30, a
// second 60, an hour the clocks skip) is dropped with a warning, never read
// as the moment a calendar would make of it.
// A variable line that no axis line names is applied to nothing: said at
// load, and kept so that a save writes it back as the lab wrote it.
void SExperiment::KeepUnappliedVariables(SIniFileEx& ini, const std::string& path, SMailBox* log) {
  unappliedVariables.clear();
  for (int type = 0; type < 3; ++type) {
    std::vector<std::string> keys;
    IniReadSection(ini, hdr::kVariableSections[type], keys);
    const char* section = hdr::kVariableSections[type];
    for (const std::string& key : keys) {
      if (NamedByAnAxis(expAxes, key) || IsPieceOfALongValue(ini, section, key)) continue;
      const std::string value = IniReadString(ini, section, key);
      SMailBox::Printf(log, kExperimentHeaderSource, mlNotice,
                       "Header '%s': \"%s = %s\" in [%s] is not applied: no axis names it. It "
                       "is saved back as it is.",
                       path.c_str(), OneLine(key).substr(0, 80).c_str(),
                       OneLine(value).substr(0, 80).c_str(), hdr::kVariableSections[type]);
      unappliedVariables.push_back({type, key, value});
    }
  }
}

void SExperiment::ReadRunRecord(SIniFileEx& ini, const std::string& path, SMailBox* log) {
  deviceConfigName = ini.ReadString(hdr::kGeneral, hdr::kDConfig, "");
  pulseConfigName = ini.ReadString(hdr::kGeneral, hdr::kPConfig, "");
  const auto dropped = [&](const char* key, const std::string& text, const char* why) {
    SMailBox::Printf(log, kExperimentHeaderSource, mlNotice,
                     "Header '%s': \"%s = %s\" %s; the line is dropped.", path.c_str(), key,
                     OneLine(text).substr(0, 80).c_str(), why);
  };
  const auto readTime = [&](const char* key, int32_t& into) {
    const std::string text = ini.ReadString(hdr::kGeneral, key, "");
    int64_t value = 0;
    into = 0;
    if (text.empty()) return;
    if (ParseHeaderTime(text, value))
      into = static_cast<int32_t>(value);
    else
      dropped(key, text, "names no moment that a local clock shows");
  };
  readTime(hdr::kStartTime, startTime);
  readTime(hdr::kFinishTime, finishTime);
  const std::string total = ini.ReadString(hdr::kGeneral, hdr::kTotalTime, "");
  int64_t seconds = 0;
  // Not known is not 0 s.
  totalTime = -1;
  if (ParseRunDuration(total, seconds))
    totalTime = static_cast<int32_t>(seconds);
  else if (!total.empty())
    dropped(hdr::kTotalTime, total, "does not read as a duration");
}

bool SExperiment::LoadHeader(const std::string& path, const std::vector<std::string>& deviceNames,
                             bool& normalized, SDataRecord& record, uint64_t maxAxisBytes,
                             bool& tooLarge, std::string& failure, SMailBox* log) {
  tooLarge = false;
  const std::string text = ReadHeaderFile(path, failure);
  if (!failure.empty()) return false;
  const std::vector<std::string> lines = SplitFileLines(text);
  SIniFileEx ini("");
  ini.LoadFromText(IniTextWithoutProgram(lines));
  failure = WholeHeaderRefusal(ini, lines, path);
  // The program ends every line it writes: a last line without its end
  // was cut inside the last section.
  if (failure.empty() && ini.ValueExists(hdr::kGeneral, hdr::kDataSize) &&
      (text.empty() || text.back() != '\n'))
    failure = "Experiment load error. Header '" + path +
              "' ends inside a line of its last section, which every saved header ends whole: "
              "it is cut short.";
  if (!failure.empty()) return false;
  failure = ReadDataRecord(ini, path, record.size, record.crc);
  if (!failure.empty()) return false;

  std::vector<SAxisLine> axisLines = ReadAxisLines(ini);
  // An axis would otherwise take 1 point for a count it cannot have, and the
  // file would load as another experiment.
  for (const auto& line : axisLines) {
    long long points = 0;
    if (ParseInteger(line.fields[1], points) && points >= 0 && points <= SAxis::kMaxPoints)
      continue;
    failure = "Experiment load error. Axis " + line.key + " has the point count \"" +
              line.fields[1] + "\" (0 to " + std::to_string(SAxis::kMaxPoints) + " allowed).";
    return false;
  }
  // Counted before any axis is sized: a header alone may promise points and
  // parameters that would take gigabytes before the data sets refuse them.
  const uint64_t allowed = std::min(kMaxAxisBytes, maxAxisBytes);
  if (const uint64_t bytes = AxisLineBytes(axisLines, ini, allowed); bytes > allowed) {
    failure = "Experiment load error. The axes would take at least " + std::to_string(bytes) +
              " bytes (" + std::to_string(allowed) + " allowed).";
    tooLarge = true;
    return false;
  }

  name = ini.ReadString(hdr::kGeneral, hdr::kName, "unknown");
  normalized = IniReadBool(ini, hdr::kGeneral, hdr::kNormalized, true);
  const int format = ini.ReadInteger(hdr::kGeneral, hdr::kTFormat, 1);
  tformat = format >= 0 && format <= 2 ? static_cast<uint8_t>(format) : 1;
  streamAxis = ini.ReadInteger(hdr::kGeneral, hdr::kStreamAxis, 0);
  streamType = static_cast<uint8_t>(ini.ReadInteger(hdr::kGeneral, hdr::kStreamType, 0));
  ReadRunRecord(ini, path, log);

  expAxes.DeleteAll();
  const std::vector<SAxisSection> expSections = {{0, hdr::kVariableSections[0]},
                                                 {1, hdr::kVariableSections[1]},
                                                 {2, hdr::kVariableSections[2]}};
  for (const auto& line : axisLines)
    if (SAxis* axis = expAxes.GetAxis(line.kind, true))
      axis->ReadAxisLine(line.fields, ini, expSections);
  expAxes.GetAxis(0x10000, true);
  expAxes.GetAxis(0x100, true);
  KeepUnappliedVariables(ini, path, log);

  for (size_t i = 0; i < 3 && i < setupAxes.Count(); ++i) {
    std::vector<std::string> keys;
    IniReadSection(ini, hdr::kSetupSections[i], keys);
    std::vector<std::string> setupFields = {"V", "1", "1"};
    setupFields.insert(setupFields.end(), keys.begin(), keys.end());
    if (SAxis* axis = setupAxes.GetAt(i))
      axis->ReadDefinition(setupFields, ini, {{1, hdr::kSetupSections[i]}});
  }

  compiled = 0;
  programText = ExtractProgramLines(lines);
  if (programText.empty()) programText.assign(1, "detect 'a'");

  scope.ReadIni(ini, hdr::kScope);
  packAxis = ini.ReadInteger(hdr::kPack, hdr::kPackAxis, 0);
  maxSeqPerShot = ini.ReadInteger(hdr::kPack, hdr::kMaxSeqPerShot, 0);
  warmUp = static_cast<uint8_t>(ini.ReadInteger(hdr::kWarmup, hdr::kWarmUp, 0));
  warmUpScans = ini.ReadInteger(hdr::kWarmup, hdr::kWarmUpScans, 0);
  warmUpTime = IniReadValueWithUnit(ini, hdr::kWarmup, hdr::kWarmUpTime, 0.0, "s");

  IniReadList(ini, expAxes.dataSetNames, hdr::kStreams, "Re,Im", hdr::kListEscape,
              hdr::kListSeparator, hdr::kNames);
  const int triggers = ini.ReadInteger(hdr::kStreams, hdr::kTriggers, 1);
  SetTriggers(TriggersFit(triggers) ? triggers : 1);

  try {
    RebuildStreams();
  } catch (const std::exception& e) {
    DeleteStreamsFrom(0);
    decisionStreams.clear();
    SMailBox::Print(log, kExperimentHeaderSource, mlWarning, e.what());
  }
  // The sets get buffers only when data arrive (a run, or a data file whose
  // length has been checked): a header alone may promise any number of points.

  std::vector<std::string> units, dwells, scans;
  IniReadList(ini, units, hdr::kStreams, "V", hdr::kListEscape, hdr::kListSeparator, hdr::kUnits);
  IniReadList(ini, dwells, hdr::kStreams, "1ns", "", hdr::kListSeparator, hdr::kDwellTime);
  IniReadList(ini, scans, hdr::kStreams, "1", "", hdr::kListSeparator, hdr::kScans);
  const std::vector<std::string> pointScans =
      SplitList(IniReadString(ini, hdr::kStreams, hdr::kPointScans), hdr::kListSeparator);
  const size_t count = std::min(streams.size(), expAxes.dataSetNames.size());
  for (size_t i = 0; i < count; ++i) {
    SDataStream* s = streams[i];
    s->unit = i < units.size() ? units[i] : std::string();
    const std::string dwell = i < dwells.size() ? dwells[i] : std::string();
    s->SetDwellTime(static_cast<double>(ParseValueWithUnitOr(dwell, "s", 1e-9L)));
    uint32_t n = 1;
    if (i < scans.size()) {
      double v = 1.0;
      const std::string& t = scans[i];
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec != std::errc()) v = 1.0;
      n = v >= 0.0 && v < 4294967296.0 ? static_cast<uint32_t>(v) : 1;
      // Means weigh one scan; a copy of a run that stored none says 0.
      if (normalized) n = std::min(n, 1u);
    }
    s->SetScans(n);
    if (i < pointScans.size()) {
      std::vector<SShortScans> runs;
      uint32_t of = 0;
      // A sum copy counts its points' scans of the scans it holds.
      bool read = ParseShortScans(pointScans[i], runs, of);
      read =
          read && (runs.empty() || normalized || of == n) && s->SetShortScans(std::move(runs), of);
      if (!read) {
        // Named as written, cut to a length a log line can show.
        constexpr size_t kShown = 60;
        std::string shown = OneLine(pointScans[i]);
        if (shown.size() > kShown) shown = shown.substr(0, kShown) + "...";
        SMailBox::Printf(log, kExperimentHeaderSource, mlNotice,
                         "The scans of the points of '%s' (%s = %s) do not read as scans of "
                         "its %s; every point is taken as holding every scan.",
                         s->name.c_str(), hdr::kPointScans, shown.c_str(),
                         normalized ? "run" : (std::to_string(n) + " scans").c_str());
      }
    }
  }

  ReadStoredScans(ini, expAxes, log);
  runStopped = ini.ReadString(hdr::kStreams, hdr::kRunEnd, "") == hdr::kRunEndStopped;
  sampleInfo.LoadFromIni(ini, hdr::kSampleInfo);
  expInfo.LoadFromIni(ini, hdr::kExpInfo);
  LoadDeviceSettings(ini, deviceNames);
  EvaluateLoadedParameters(expAxes);
  return true;
}
