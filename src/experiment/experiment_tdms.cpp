// The experiment as a TDMS 2.0 file: header, data, devices and times segments.
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/parameter.h"
#include "core/tdms.h"
#include "core/units.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "experiment/experiment_header_keys.h"

namespace {

// A metadata-only segment: lead-in with empty offsets, patched at the end.
class SMetaSegment {
public:
  // The lead-in goes out with both lengths 0, and its position is kept so that the destructor can
  // fill them in. The member order matters: out_ is declared before start_, and tellp runs before
  // the lead-in is written.
  explicit SMetaSegment(std::ostream& out) : out_(out), start_(out.tellp()) {
    out_ << MakeTdmsLeadIn(kTdmsTocMetaNewObjects, kTdmsVersion, 0, 0);
  }
  // A segment whose lengths cannot be written back makes the file unreadable:
  // the stream is marked failed so that the write is not taken as done.
  ~SMetaSegment() {
    // tellp gives -1 on a stream that has already failed or cannot tell its position. There is
    // then no place to patch, so the patch is not tried.
    if (start_ == std::streampos(-1) || !PatchTdmsSegmentOffsets(out_, start_))
      out_.setstate(std::ios::failbit);
  }

private:
  // The stream is only borrowed. It must outlive this object, and everything that belongs to the
  // segment must be written before the object goes out of scope.
  std::ostream& out_;
  std::streampos start_;
};

// Names come out in stream order, one per stream. The header and data segments both call this, so
// the same stream gets the same channel path in each and its values join the properties written
// earlier.
std::vector<std::string> StreamChannelNames(const SOwnedList<SDataStream>& streams) {
  std::vector<std::string> names;
  names.reserve(streams.size());
  for (const SDataStream* s : streams) names.push_back(s->name);
  return UniqueTdmsChannelNames(names);
}

// Takes seconds since the epoch and breaks them down in the local time zone of the process, not in
// UTC.
std::string LocalTimeProperty(const char* name, int32_t seconds) {
  std::time_t t = seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  return MakeTdmsTimeProperty(name, tm);
}

}  // namespace

// Writes the segments one after another into the same stream. The header comes first because it
// describes the channels that the data segment then fills, and the data segment is left out when
// skipData is set or there is nothing to write.
void SExperiment::WriteTdms(std::ostream& out, const SSaveFormat& format, bool skipData,
                            bool normalized, const std::string& runnerName) {
  WriteTdmsHeaderSegment(out, normalized, runnerName);
  // A loaded experiment holds data although no run has produced them.
  const bool holdsData = HoldsMeasuredData();
  if (!skipData && holdsData) WriteTdmsDataSegment(out, format, normalized);
  WriteTdmsDevicesSegment(out);
  // Times of a run only beside its data, as in a header.
  WriteTdmsTimesSegment(out, holdsData);
}

void SExperiment::WriteTdmsHeaderSegment(std::ostream& out, bool normalized,
                                         const std::string& runnerName) {
  // Lives until the method returns, so its destructor patches the lengths after the last object
  // below has been written.
  SMetaSegment segment(out);
  // The object count precedes the objects and must match them exactly. The fixed 12 are the root,
  // the axis group, three variable sections, the streams group, the program, three setup sections,
  // the scope and the warm-up. Two streams make it 14.
  out << MakeTdmsUInt32(static_cast<uint32_t>(12 + streams.size()));

  // The second argument is the number of properties that follow, so adding or removing one below
  // means changing the 10.
  out << MakeTdmsObject(TdmsRootPath(), 10)
      << MakeTdmsStringProperty(hdr::kTdmsOrigin, hdr::kTdmsOriginValue)
      << MakeTdmsStringProperty(hdr::kVersion, hdr::kVersionValue)
      << MakeTdmsStringProperty(hdr::kDemon, runnerName) << MakeTdmsStringProperty(hdr::kName, name)
      << MakeTdmsStringProperty(hdr::kDConfig, deviceConfigName)
      << MakeTdmsStringProperty(hdr::kPConfig, pulseConfigName)
      << MakeTdmsStringProperty(hdr::kNormalized, normalized ? "true" : "false")
      << MakeTdmsInt32Property(hdr::kTFormat, tformat)
      << MakeTdmsInt32Property(hdr::kStreamAxis, streamAxis)
      << MakeTdmsInt32Property(hdr::kStreamType, streamType);

  // The properties are gathered first because their number has to be written ahead of them.
  std::string axisProps;
  uint32_t axisCount = 0;
  int n = 0;
  for (const SAxis* axis : expAxes.Axes()) {
    if (!axis) continue;
    // n advances only for axes that are not signal axes. A signal axis, a sweep, an empty slot and
    // another sweep give the transient key, then the sweep prefix with 0 and with 1.
    const std::string key = axis->IsSignalAxis() ? std::string(hdr::kTransient)
                                                 : hdr::kSweepPrefix + std::to_string(n++);
    axisProps += MakeTdmsStringProperty(key, AxisLine(*axis));
    ++axisCount;
  }
  // The extra 2 are the two integer properties written after the axis lines.
  out << MakeTdmsObject(TdmsGroupPath(hdr::kTdmsAxisGroup), axisCount + 2) << axisProps
      << MakeTdmsInt32Property(hdr::kPackAxis, packAxis)
      << MakeTdmsInt32Property(hdr::kMaxSeqPerShot, maxSeqPerShot);

  // type is both the object type to select and the index of its section name. A section without
  // variables is still written with count 0, since the object count above includes it.
  for (int type = 0; type < 3; ++type) {
    std::string props;
    uint32_t count = 0;
    for (const SAxis* axis : expAxes.Axes()) {
      if (!axis) continue;
      for (const SVariable* v : axis->Variables()) {
        if (!v || v->GetObjectType() != type) continue;
        props += MakeTdmsStringProperty(
            v->GetName(),
            v->GetDefinitionText() + ";" + v->GetTypeLetters() + ";" + DeviceTextForFile(*v));
        ++count;
      }
    }
    out << MakeTdmsObject(TdmsGroupPath(hdr::kVariableSections[type]), count) << props;
  }

  out << MakeTdmsObject(TdmsGroupPath(hdr::kStreams), 0);
  const uint32_t triggers = static_cast<uint32_t>(expAxes.GetTriggers());
  const std::vector<std::string> channels = StreamChannelNames(streams);
  for (size_t i = 0; i < streams.size(); ++i) {
    const SDataStream* s = streams[i];
    uint32_t of = 0;
    const std::vector<SShortScans> runs = s->GetShortScans(of);
    const std::string pointScans = FormatShortScans(runs, of);
    // Nine properties are the five written here plus the four dimension sizes. The tenth is the
    // point scans text, written only when it is not empty. A normalized file states 1 scan,
    // whatever the stream has counted.
    out << MakeTdmsObject(TdmsChannelPath(hdr::kStreams, channels[i]), pointScans.empty() ? 9 : 10)
        << MakeTdmsStringProperty(hdr::kTdmsUnit, s->unit)
        << MakeTdmsStringProperty(hdr::kDwellTime,
                                  FormatWithPrefix(s->GetDwellTime(), "s", 1, 6, true))
        << MakeTdmsUInt32Property(hdr::kTriggers, triggers)
        << MakeTdmsUInt32Property(hdr::kScans, normalized ? 1u : s->GetScans())
        << MakeTdmsUInt32Property(hdr::kTdmsDims, s->dimensions);
    for (int d = 0; d < 4; ++d) out << MakeTdmsUInt32Property(hdr::kTdmsDimSizes[d], s->sizes[d]);
    if (!pointScans.empty()) out << MakeTdmsStringProperty(hdr::kPointScans, pointScans);
  }

  std::string programValue;
  for (size_t i = 0; i < programText.size(); ++i) {
    // The separator goes between lines only, so the text has no trailing line end.
    if (i) programValue += '\n';
    programValue += programText[i];
  }
  out << MakeTdmsObject(TdmsGroupPath(hdr::kTdmsProgramGroup), 1)
      << MakeTdmsStringProperty(hdr::kProgram, programValue);

  for (size_t i = 0; i < 3; ++i) {
    std::string props;
    uint32_t count = 0;
    // A setup axis that is absent or null leaves its section empty, but the section is still
    // written to keep the object count right.
    if (i < setupAxes.Count() && setupAxes.GetAt(i)) {
      for (const SVariable* v : setupAxes.GetAt(i)->Variables()) {
        if (!v || v->GetObjectType() != SObject::otParameter) continue;
        props += MakeTdmsStringProperty(v->GetName(),
                                        v->GetDefinitionText() + ";" + DeviceTextForFile(*v));
        ++count;
      }
    }
    out << MakeTdmsObject(TdmsGroupPath(hdr::kSetupSections[i]), count) << props;
  }

  // The count announced here has to equal the number of properties the scope then writes.
  out << MakeTdmsObject(TdmsGroupPath(hdr::kScope), static_cast<uint32_t>(scope.GetItemCount()))
      << scope.TdmsProperties();

  out << MakeTdmsObject(TdmsGroupPath(hdr::kWarmup), 3)
      << MakeTdmsInt32Property(hdr::kTdmsWarmUpState, warmUp)
      << MakeTdmsInt32Property(hdr::kTdmsWarmUpScans, warmUpScans)
      << MakeTdmsStringProperty(hdr::kTdmsWarmUpTime,
                                FormatWithPrefix(warmUpTime, "s", 1, -3, true));
}

void SExperiment::WriteTdmsDataSegment(std::ostream& out, const SSaveFormat& format,
                                       bool normalized) {
  // Any format other than 1 is written as double. The announced type, the value size and the
  // writer all depend on this one choice and must agree, or the values would be read at wrong
  // positions.
  const int32_t f = format.DataFormat == 1 ? 1 : 0;
  const uint32_t type = f == 1 ? kTdmsTypeSingle : kTdmsTypeDouble;
  std::string meta = MakeTdmsUInt32(static_cast<uint32_t>(streams.size()));
  uint64_t raw = 0;
  const std::vector<std::string> channels = StreamChannelNames(streams);
  for (size_t i = 0; i < streams.size(); ++i) {
    const SDataStream* s = streams[i];
    meta += MakeTdmsString(TdmsChannelPath(hdr::kStreams, channels[i]));
    meta += MakeTdmsRawDataIndex(kTdmsRawDataIndexLength, type, 1, s->total);
    // No properties here: those of the channel are already in the header segment.
    meta += MakeTdmsUInt32(0);
    // Every announced value is written (zeros for a set without a buffer).
    raw += uint64_t{s->total} * D01ValueSize(f);
  }
  // Both lengths are known before writing, so this lead-in needs no patching. The first covers
  // metadata and values, the second the metadata alone: 200 bytes of metadata and 8000 of values
  // give 8200 and 200.
  out << MakeTdmsLeadIn(kTdmsTocMetaRaw, kTdmsVersion, meta.size() + raw, meta.size()) << meta;
  // The same values, in the same order, as the binary data file holds them.
  for (const SDataStream* s : streams)
    if (!WriteDataSetValues(out, *s, f, normalized)) return;
}

void SExperiment::WriteTdmsDevicesSegment(std::ostream& out) {
  SMetaSegment segment(out);
  std::string body;
  // Starts at 1 for the group object itself; each run adds one.
  uint32_t objects = 1;
  body += MakeTdmsObject(TdmsGroupPath(hdr::kTdmsDevicesGroup), 0);
  // Runs of records of one device; a device whose records do not stand
  // together gets a channel of its own name per run.
  std::vector<std::pair<size_t, size_t>> runs;
  std::vector<std::string> devices;
  // Records of devices A, A, B, A give the runs 0-2, 2-3 and 3-4, each end exclusive. The inner
  // loop first compares a record with itself, so j always moves past i and the loop ends.
  for (size_t i = 0; i < deviceSettings.size();) {
    size_t j = i;
    while (j < deviceSettings.size() && deviceSettings[j].device == deviceSettings[i].device) ++j;
    runs.emplace_back(i, j);
    devices.push_back(deviceSettings[i].device);
    i = j;
  }
  const std::vector<std::string> channels = UniqueTdmsChannelNames(devices);
  for (size_t r = 0; r < runs.size(); ++r) {
    const auto [i, j] = runs[r];
    body += MakeTdmsObject(TdmsChannelPath(hdr::kTdmsDevicesGroup, channels[r]),
                           static_cast<uint32_t>(j - i));
    for (size_t k = i; k < j; ++k)
      body += MakeTdmsStringProperty(deviceSettings[k].property, deviceSettings[k].value);
    ++objects;
  }
  out << MakeTdmsUInt32(objects) << body;
}

void SExperiment::WriteTdmsTimesSegment(std::ostream& out, bool withRun) {
  SMetaSegment segment(out);
  // The root, the sample info group and the experiment info group, all written even when empty.
  // The root was already written in the header segment; TDMS adds the properties given here to the
  // earlier ones.
  out << MakeTdmsUInt32(3);
  std::string times;
  uint32_t count = 0;
  // A start or finish time of 0 counts as not set and is left out. For the total time 0 is a valid
  // duration, so only a negative one is left out.
  if (withRun && startTime != 0) {
    times += LocalTimeProperty(hdr::kStartTime, startTime);
    ++count;
  }
  if (withRun && finishTime != 0) {
    times += LocalTimeProperty(hdr::kFinishTime, finishTime);
    ++count;
  }
  if (withRun && totalTime >= 0) {
    times += MakeTdmsStringProperty(hdr::kTotalTime, FormatRunDuration(totalTime));
    ++count;
  }
  out << MakeTdmsObject(TdmsRootPath(), count) << times;
  // The count comes from the original fields and the properties from the converted ones, so the
  // conversion must keep the number of fields.
  out << MakeTdmsObject(TdmsGroupPath(hdr::kSampleInfo),
                        static_cast<uint32_t>(sampleInfo.fields.size()))
      << InfoFieldsForFile(sampleInfo).WriteTdmsProperties();
  out << MakeTdmsObject(TdmsGroupPath(hdr::kExpInfo), static_cast<uint32_t>(expInfo.fields.size()))
      << InfoFieldsForFile(expInfo).WriteTdmsProperties();
}
