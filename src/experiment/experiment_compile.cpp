#include "experiment/experiment_compile.h"

#include "experiment/compiler.h"
#include "experiment/experiment.h"

int CompileExperiment(SCompiler& compiler, SExperiment& experiment) {
  return compiler.Compile(experiment.programText, experiment.program);
}
