#pragma once
// Section and key names of the experiment's header (".exp", ".tpl"), and the
// group and property names of its TDMS form, each written once: the header
// writer, the header reader and the TDMS writer use these. Stored files and
// peers rely on every spelling ("aquisition" included).
#include <string_view>

namespace hdr {

// --- sections (TDMS: groups of the same name) ---------------------------------
inline constexpr char kGeneral[] = "general";
inline constexpr char kText[] = "text";
inline constexpr char kSweep[] = "sweep";
inline constexpr char kStreams[] = "streams";
inline constexpr char kProgram[] = "program";
inline constexpr char kScope[] = "scope";
inline constexpr char kPack[] = "pack";
inline constexpr char kWarmup[] = "warmup";
inline constexpr char kSampleInfo[] = "sample_info";
inline constexpr char kExpInfo[] = "exp_info";
// Variables by object type 0, 1, 2.
inline constexpr const char* kVariableSections[3] = {"aquisition", "params", "decision"};
// Setup axes 0, 1, 2.
inline constexpr const char* kSetupSections[3] = {"presetup", "postsetup", "eachpoint"};

// --- [general] (TDMS: root properties) ----------------------------------------
inline constexpr char kVersion[] = "version";
inline constexpr char kVersionValue[] = "1.1";
inline constexpr char kDemon[] = "demon";
inline constexpr char kName[] = "name";
inline constexpr char kDConfig[] = "dconfig";
inline constexpr char kPConfig[] = "pconfig";
inline constexpr char kNormalized[] = "normalized";
inline constexpr char kStartTime[] = "starttime";
inline constexpr char kFinishTime[] = "finishtime";
inline constexpr char kTotalTime[] = "totaltime";
inline constexpr char kTFormat[] = "tformat";
inline constexpr char kStreamAxis[] = "stream_axis";
inline constexpr char kStreamType[] = "stream_type";
// Size in bytes of the data file saved with this header, so that a header
// and a data file of two different saves are not read as one pair. Readers
// that do not know it skip it.
inline constexpr char kDataSize[] = "datasize";
// The CRC-32 of that data file (eight hex digits): a data file of the same
// size from another save, or one copied in by hand, is not read either.
inline constexpr char kDataCrc[] = "datacrc";
// "none" in a header saved without its data (header only, with its text
// export, a template, settings alone): no data file beside it is its data,
// whatever its name. Readers that do not know it skip it.
inline constexpr char kDataFile[] = "datafile";
inline constexpr char kDataFileNone[] = "none";

// --- [sweep]: "transient", then "sweep0", "sweep1", ... -------------------------
inline constexpr char kTransient[] = "transient";
inline constexpr char kSweepPrefix[] = "sweep";

// --- [streams] (TDMS: properties of each stream's channel) ---------------------
inline constexpr char kNames[] = "names";
inline constexpr char kUnits[] = "units";
inline constexpr char kDwellTime[] = "dwelltime";
inline constexpr char kTriggers[] = "triggers";
inline constexpr char kScans[] = "scans";
// Per set (list item), the points whose values hold fewer scans than the run
// and how many: "first-last:held/of ..." (FormatShortScans). Written only
// when a point lacks a scan; readers that do not know it skip it.
inline constexpr char kPointScans[] = "pointscans";
// "stored/planned": the scans a run ended early stored, of those it was set
// to; written only then. Readers that do not know it skip it.
inline constexpr char kStoredScans[] = "storedscans";
// "stopped" when a Stop ended the run (kRunEndStopped); written only then,
// in a header saved with its data. Readers that do not know it skip it.
inline constexpr char kRunEnd[] = "runend";
inline constexpr char kRunEndStopped[] = "stopped";

// Keys (lower case) a header holds only when it is saved with its data file:
// its record of that file, the run's times and how the run ended. A header
// saved without its data leaves them out.
inline bool OnlyWithItsData(std::string_view section, std::string_view key) {
  if (section == kGeneral)
    return key == kDataSize || key == kDataCrc || key == kDataFile || key == kStartTime ||
           key == kFinishTime || key == kTotalTime;
  return section == kStreams && (key == kStoredScans || key == kRunEnd);
}

// Lists of [streams] are split at kListSeparator; a separator inside an item
// (a data-set name or unit is free text) is written after kListEscape.
inline constexpr char kListSeparator[] = ",";
inline constexpr char kListEscape[] = "\\";

// --- [pack], [warmup] ------------------------------------------------------------
inline constexpr char kPackAxis[] = "PackAxis";
inline constexpr char kMaxSeqPerShot[] = "MaxSeqPerShot";
inline constexpr char kWarmUp[] = "WarmUp";
inline constexpr char kWarmUpScans[] = "WarmUpScans";
inline constexpr char kWarmUpTime[] = "WarmUpTime";

// --- TDMS only ---------------------------------------------------------------------
inline constexpr char kTdmsOrigin[] = "origin";
inline constexpr char kTdmsOriginValue[] = "MORVASK";
inline constexpr char kTdmsAxisGroup[] = "axis";
inline constexpr char kTdmsProgramGroup[] = "PPL";
inline constexpr char kTdmsDevicesGroup[] = "devices";
inline constexpr char kTdmsUnit[] = "unit";
inline constexpr char kTdmsDims[] = "dims";
inline constexpr const char* kTdmsDimSizes[4] = {"dim1", "dim2", "dim3", "dim4"};
inline constexpr char kTdmsWarmUpState[] = "State";
inline constexpr char kTdmsWarmUpScans[] = "Scans";
inline constexpr char kTdmsWarmUpTime[] = "Time";

}  // namespace hdr
