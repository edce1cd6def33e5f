#pragma once
// Experiments with data for the experiment tests.
#include <string>
#include <vector>

#include "core/axis.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"

// A signal axis of `points` points with `sets` acquisition variables (data
// sets "Re", "Im", then "o3", ...), data sets rebuilt.
inline void MakeTransientExperiment(SExperiment& e, int points, int sets) {
  e.expAxes.dataSetNames = {"Re", "Im"};
  SAxis* t = e.expAxes.GetAxis(0x10001, true);
  t->SetPointCount(points);
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < sets; ++i) t->CreateVariable(names[i], 0);
  e.RebuildStreams();
}

// Fills every data set with one completed scan of i * 0.5 + set index.
inline void FillData(SExperiment& e) {
  e.PrepareStreams(2, 0, false);
  for (size_t k = 0; k < e.streams.size(); ++k) {
    SDataStream* s = e.streams[k];
    std::vector<double> v(s->total);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.5 + static_cast<double>(k);
    s->SetDoubleData(0, 1.0, 0, v.data(), s->total);
    s->CompleteScan(true);
  }
  e.SetDataState(1);
}

// Save number k of a pair: named "run k", every value of its `sets` data
// sets of `points` points k.
inline bool SaveNumberedRun(const std::string& path, int k, int points, int sets) {
  SExperiment e;
  MakeTransientExperiment(e, points, sets);
  e.name = "run " + std::to_string(k);
  e.PrepareStreams(2, 0, false);
  std::vector<double> v(static_cast<size_t>(points), static_cast<double>(k));
  for (SDataStream* s : e.streams) {
    s->SetDoubleData(0, 1.0, 0, v.data(), s->total);
    s->CompleteScan(true);
  }
  e.SetDataState(1);
  return e.SaveToFiles(path, SSaveFormat{}, true, "", false);
}
