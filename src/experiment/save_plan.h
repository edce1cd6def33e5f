#pragma once
// What a save of an experiment into files writes and takes away, decided in
// one place for every road (the window's, a buffer's, the server's saves into
// a client's files, Copy To Buffer). A header saved without its data file
// records that it has none, carries no run times, and its commit takes the
// data file of an earlier save beside it away, so that no reader pairs the
// two.
#include <cstdint>
#include <string>
#include <vector>

class SAtomicFile;

// The formats of the save dialog, its 1-based filter entries.
enum ESaveAs : int {
  kSaveWithData = 1,
  kSaveWithText = 2,  // the header and the text export of the data
  kSaveHeaderOnly = 3,
  kSaveTdms = 4,
};

struct SSavePart {
  uint8_t part = 0;  // as SExperiment::WriteFilePart numbers them
  std::string path;
};

struct SSavePlan {
  // In the order they are put in place; empty for an unknown format.
  std::vector<SSavePart> parts;
  // The header records no data file (SSaveFormat::kNoDataFile).
  bool headerAlone = false;
  // The format asked for data, but the experiment holds none.
  bool noData = false;
  // The files of the header's pair its commit takes away.
  std::vector<std::string> takenAway;
};

// headerPath: the header's name; holdsData: SExperiment::HoldsMeasuredData.
// dataExtension names the data file a reader pairs with the header.
SSavePlan PlanExperimentSave(const std::string& headerPath, int format, bool holdsData,
                             const std::string& asciiExtension,
                             const std::string& dataExtension = "d01");

// The files of a plan (in its order), committed as one save: with takenAway
// through CommitAlone, else together. *removed gets the files taken away.
bool CommitSavePlan(const SSavePlan& plan, const std::vector<SAtomicFile*>& files,
                    std::string* error, std::vector<std::string>* removed);

// The lines the roads log: a request with data of an experiment without any,
// and a data file a header saved without data took away.
std::string NoDataSaveNotice(const std::string& experimentName);
std::string DataFileRemovedNotice(const std::string& removed, const std::string& header);
