// Module classes shared by the graph tests.
#pragma once

#include <cstdint>

#include "graph/KtlModule.h"

namespace graphtest {

// A module whose settings, parameters, bus assignment and process calls all answer 1 and do
// nothing; a test module derives from it and gives only the block call, operator().
class StubModule : public KtlModule {
 public:
  int32_t getSettings(KtlModuleData*) override { return 1; }
  int32_t setParameter(uint32_t, float) override { return 1; }
  int32_t getParameter(uint32_t, float*) override { return 1; }
  int32_t setParameter(KtlModuleData*) override { return 1; }
  int32_t getParameter(KtlModuleData*) override { return 1; }
  int32_t assignBus(uint32_t, KtlModuleBus*) override { return 1; }
  int32_t unassignBus(KtlModuleBus*) override { return 1; }
  int32_t process(KtlModuleData*) override { return 1; }
};

}  // namespace graphtest
