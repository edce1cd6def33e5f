/*
 * Maps a save format to the files it writes, then commits them in one of two ways.
 * PlanExperimentSave only fills in the plan, and CommitSavePlan looks at nothing but its takenAway
 * list to choose the kind of commit. The caller makes the files between the two calls and passes
 * them in the plan's order.
 */
#include "experiment/save_plan.h"

#include "core/atomic_file.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"

SSavePlan PlanExperimentSave(const std::string& headerPath, int format, bool holdsData,
                             const std::string& asciiExtension, const std::string& dataExtension) {
  SSavePlan plan;
  // Values nobody measured make no data file, whatever format asked for them.
  if (!holdsData && (format == kSaveWithData || format == kSaveWithText)) {
    plan.noData = true;
    format = kSaveHeaderOnly;
  }
  switch (format) {
    case kSaveWithData:
      plan.parts = {{SExperiment::fpHeader, headerPath},
                    {SExperiment::fpBinary, ChangeExtension(headerPath, dataExtension)}};
      return plan;
    case kSaveWithText:
      plan.parts = {{SExperiment::fpHeader, headerPath},
                    {SExperiment::fpText, ChangeExtension(headerPath, asciiExtension)}};
      break;
    case kSaveHeaderOnly: plan.parts = {{SExperiment::fpHeader, headerPath}}; break;
    case kSaveTdms:
      plan.parts = {{SExperiment::fpTdms, ChangeExtension(headerPath, "tdms")}};
      return plan;
    default: return plan;
  }
  // Only the text and header-only formats get here. With the default extension, a header a.hdr
  // makes a.d01 the file taken away.
  plan.headerAlone = true;
  plan.takenAway = {ChangeExtension(headerPath, dataExtension)};
  return plan;
}

bool CommitSavePlan(const SSavePlan& plan, const std::vector<SAtomicFile*>& files,
                    std::string* error, std::vector<std::string>* removed) {
  // Cleared first, so a joint commit reports an empty list and not the names of an earlier call.
  if (removed) removed->clear();
  if (plan.takenAway.empty()) return CommitTogether(files, error);
  return CommitAlone(files, plan.takenAway, error, removed);
}

std::string NoDataSaveNotice(const std::string& experimentName) {
  return "Experiment '" + experimentName +
         "' holds no measured data: it is saved as a header that records no data file.";
}

std::string DataFileRemovedNotice(const std::string& removed, const std::string& header) {
  return "'" + removed + "' is removed: it held the data of an earlier save, and '" + header +
         "' is saved without data.";
}
